// Who closes a descriptor, seen from the reading end of a pipe: once every writing end is closed,
// the reading end reports a hang-up.
#include "base/core/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <utility>

namespace kestro {
namespace {

// Tests unique_fd by giving it the raw writing end of a fresh pipe and polling the reading end
// afterwards. Pipe owns only its reading end; the writing end stays a plain number, so each test
// decides who closes it. The first test runs a table of ownership changes, each with its own pipe,
// and the second checks errno and what close() returns.
struct Pipe {
  Pipe() {
    int ends[2];
    // If pipe2 fails, write stays -1 and the ASSERT_GE in each test stops it there.
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write = ends[1];
    }
  }
  // Whether the writing end is closed.
  bool hung_up() const {
    pollfd ready{read.get(), POLLIN, 0};
    // The zero timeout makes poll return at once: with the writing end still open it gives 0, so
    // the answer is false rather than a wait.
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
  }
  unique_fd read;
  int write = -1;
};

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoesIsResetOrIsAssignedOver) {
  struct Case {
    const char* name;
    std::function<void(int write)> use;
    bool closed;
  };
  const Case cases[] = {
      {"destroyed", [](int fd) { unique_fd owner(fd); }, true},
      {"reset", [](int fd) {
         unique_fd owner(fd);
         owner.reset();
         EXPECT_FALSE(owner);
       },
       true},
      {"reset to another", [](int fd) {
         unique_fd owner(fd);
         owner.reset(::dup(STDERR_FILENO));
         EXPECT_TRUE(owner);
       },
       true},
      {"assigned over", [](int fd) {
         unique_fd owner(fd);
         owner = unique_fd(::dup(STDERR_FILENO));
       },
       true},
      {"moved out, then the new owner goes", [](int fd) {
         unique_fd first(fd);
         { unique_fd second(std::move(first)); }
         EXPECT_FALSE(first);
       },
       true},
      {"moved into itself", [](int fd) {
         unique_fd owner(fd);
         unique_fd& same = owner;
         owner = std::move(same);
         EXPECT_EQ(owner.get(), fd);
         // FD_CLOEXEC was set by pipe2; a closed descriptor would give -1 here.
         EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open";
       },
       true},
      {"released", [](int fd) {
         unique_fd owner(fd);
         EXPECT_EQ(owner.release(), fd);
         EXPECT_FALSE(owner);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_GE(pipe.write, 0);
    c.use(pipe.write);
    EXPECT_EQ(pipe.hung_up(), c.closed);
    // Only the released case still has an open descriptor. Closing in the other cases would be a
    // second close of a number that may already be reused.
    if (!c.closed) ::close(pipe.write);
  }
}

TEST(UniqueFd, ClosingKeepsErrnoAndCloseReportsTheOutcome) {
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  unique_fd owner(pipe.write);
  errno = ENOSPC;
  owner.reset();
  EXPECT_EQ(errno, ENOSPC) << "a descriptor closed on a way out must not change the error reported";
  EXPECT_TRUE(pipe.hung_up());

  unique_fd reader = std::move(pipe.read);
  EXPECT_EQ(reader.close(), 0);
  EXPECT_FALSE(reader);
  EXPECT_EQ(reader.close(), 0) << "nothing left to close";
  // A number that is not a descriptor: close's own error comes back.
  unique_fd bogus(1 << 20);
  EXPECT_EQ(bogus.close(), EBADF);
  // The owner lets go of the number even when close fails.
  EXPECT_FALSE(bogus);
}

}  // namespace
}  // namespace kestro
