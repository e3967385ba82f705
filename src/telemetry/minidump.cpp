/*
 * Captures a crashed process from the outside and writes it as a minidump for x86_64 Linux. write
 * first stops the process's threads through Attached, then collects registers, memory maps, stacks
 * and modules while they stand still. Once that block ends and the threads are released, it lays
 * the captured data out in a Builder, recording each part as a Stream, and fills in the header and
 * stream directory last. The finished bytes go to a new file under a random name. Parts of the
 * dump refer to each other by byte offset from the start of the file, so space is reserved before
 * it is filled.
 */
#include "src/telemetry/minidump.h"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"

namespace kestro::telemetry::minidump {
namespace {

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint32_t kContextAmd64 = 0x00100000;
// Each register group repeats the architecture bit, so control registers alone give 0x00100001;
// put_context ORs the groups together to say which parts of the record are filled.
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;
constexpr std::size_t kContextSize = 1232;
constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kElfBuildIdSignature = 0x4270454c;  // "BpEL"
// Entry sizes as laid out in the file. Entries follow the list's 4-byte count directly, so entry i
// starts at 4 + size * i, and the fields are placed by explicit offsets instead of copying a
// struct.
constexpr std::size_t kModuleSize = 108;
constexpr std::size_t kThreadSize = 48;
constexpr std::size_t kStackLimit = 64 * 1024;
// The System V x86_64 ABI lets a leaf function keep data in the 128 bytes below rsp without moving
// rsp, so a stack copied from rsp upwards would miss live locals.
constexpr std::uint64_t kRedZone = 128;

// ---- The file being built: little-endian values at offsets, parts aligned to 8 bytes.
class Builder {
 public:
  // Reserves `size` zero bytes; returns their offset.
  std::uint32_t reserve(std::size_t size) {
    // Rounds the end up to a multiple of 8 before reserving: with 13 bytes present, reserve(4)
    // pads to 16, returns 16 and leaves 20. Callers keep offsets, not pointers, because the resize
    // may move the buffer.
    bytes_.resize((bytes_.size() + 7) & ~std::size_t{7}, '\0');
    const auto at = static_cast<std::uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + size, '\0');
    return at;
  }
  std::uint32_t append(std::string_view data) {
    const std::uint32_t at = reserve(data.size());
    std::memcpy(bytes_.data() + at, data.data(), data.size());
    return at;
  }
  // Writes the value low byte first, whatever the alignment of `at`: the 32-bit 0x8201 becomes 01
  // 82 00 00. The bytes must have been reserved already, since put does not grow the buffer.
  template <typename T>
  void put(std::size_t at, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes_[at + i] = static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
    }
  }
  void put_bytes(std::size_t at, const void* data, std::size_t size) { std::memcpy(bytes_.data() + at, data, size); }
  // A MINIDUMP_STRING: its length in bytes, then UTF-16LE text and a terminating zero.
  std::uint32_t string(std::string_view utf8) {
    // The text is converted first because both the reservation and the length field depend on the
    // number of UTF-16 units. The length leaves out the terminator: "abc" stores 6 and reserves 4
    // + 6 + 2 = 12 bytes.
    std::u16string text = utf16(utf8);
    const std::uint32_t at = reserve(4 + 2 * text.size() + 2);
    put<std::uint32_t>(at, static_cast<std::uint32_t>(2 * text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) put<std::uint16_t>(at + 4 + 2 * i, text[i]);
    return at;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  static std::u16string utf16(std::string_view utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
      const auto lead = static_cast<unsigned char>(utf8[i]);
      // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
      // sequence, such as a stray continuation byte.
      const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
      // A bad lead byte or a sequence cut off by the end of the text becomes one U+FFFD, and
      // decoding resumes at the next byte, so the loop moves forward on any input.
      if (length == 0 || i + length > utf8.size()) {
        out.push_back(u'\ufffd');
        ++i;
        continue;
      }
      // The shift leaves just the payload bits of the lead byte. For C3 A9 the length is 2, the
      // mask 0x1f and the first value 3; adding the low six bits of A9 gives 0xE9.
      char32_t code = length == 1 ? lead : lead & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
      // Code points above 0xFFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00.
      if (code >= 0x10000) {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
        out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
      } else {
        out.push_back(static_cast<char16_t>(code));
      }
      i += length;
    }
    return out;
  }
  std::string bytes_;
};

// ---- What is captured.
struct Registers {
  std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
  std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0, rip = 0;
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  // Whether fx holds floating-point state; put_context writes the area and sets its flag only
  // then.
  bool has_fx = false;
  // The 512-byte FXSAVE image, kept raw because the dump's context record embeds the same layout.
  unsigned char fx[512] = {};
};

// One captured thread. stack_start is the address of the first byte in stack; an empty stack means
// none was captured, and the thread is still listed with its registers.
struct Thread {
  pid_t tid = 0;
  Registers registers;
  std::uint64_t stack_start = 0;
  std::string stack;
};

// One line of /proc/<pid>/maps, covering [start, end). The path is empty for anonymous memory and
// may be a bracketed name such as [stack].
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  std::string permissions;
  std::string path;
};

// A loaded ELF file. build_id holds the raw bytes of the note, not hex text, and is empty when
// none was found.
struct Module {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
  std::string build_id;
};

// Registers as they were when the signal struck. ds and es stay 0 because the x86_64 signal
// context does not carry them.
Registers from_signal_context(const crash_kit::CrashRequest& crash) {
  const auto* g = crash.gregs;
  Registers r;
  r.r8 = g[REG_R8], r.r9 = g[REG_R9], r.r10 = g[REG_R10], r.r11 = g[REG_R11];
  r.r12 = g[REG_R12], r.r13 = g[REG_R13], r.r14 = g[REG_R14], r.r15 = g[REG_R15];
  r.rdi = g[REG_RDI], r.rsi = g[REG_RSI], r.rbp = g[REG_RBP], r.rbx = g[REG_RBX];
  r.rdx = g[REG_RDX], r.rax = g[REG_RAX], r.rcx = g[REG_RCX], r.rsp = g[REG_RSP], r.rip = g[REG_RIP];
  r.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  // cs, gs, fs and (newer kernels) ss, 16 bits each.
  const std::uint64_t segments = g[REG_CSGSFS];
  // For example, 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2b.
  r.cs = static_cast<std::uint16_t>(segments);
  r.gs = static_cast<std::uint16_t>(segments >> 16);
  r.fs = static_cast<std::uint16_t>(segments >> 32);
  r.ss = static_cast<std::uint16_t>(segments >> 48);
  r.has_fx = crash.has_fpregs != 0;
  std::memcpy(r.fx, crash.fpregs, sizeof r.fx);
  return r;
}

// Registers of a thread stopped by ptrace. `fp` may be null when the floating-point state could
// not be read; fx then stays zero and has_fx false.
Registers from_ptrace(const user_regs_struct& g, const user_fpregs_struct* fp) {
  Registers r;
  r.r8 = g.r8, r.r9 = g.r9, r.r10 = g.r10, r.r11 = g.r11, r.r12 = g.r12, r.r13 = g.r13, r.r14 = g.r14;
  r.r15 = g.r15, r.rdi = g.rdi, r.rsi = g.rsi, r.rbp = g.rbp, r.rbx = g.rbx, r.rdx = g.rdx, r.rax = g.rax;
  r.rcx = g.rcx, r.rsp = g.rsp, r.rip = g.rip;
  r.eflags = static_cast<std::uint32_t>(g.eflags);
  r.cs = static_cast<std::uint16_t>(g.cs), r.ds = static_cast<std::uint16_t>(g.ds);
  r.es = static_cast<std::uint16_t>(g.es), r.fs = static_cast<std::uint16_t>(g.fs);
  r.gs = static_cast<std::uint16_t>(g.gs), r.ss = static_cast<std::uint16_t>(g.ss);
  if (fp != nullptr) {
    // The copy is byte for byte, so it relies on the kernel's structure being the same 512-byte
    // image.
    static_assert(sizeof(user_fpregs_struct) == sizeof r.fx);
    std::memcpy(r.fx, fp, sizeof r.fx);
    r.has_fx = true;
  }
  return r;
}

// CONTEXT_AMD64 at `at`.
void put_context(Builder& out, std::size_t at, const Registers& r) {
  // Fields not written here, such as the debug registers, keep the zeros from reserve, so `at`
  // must point to kContextSize fresh bytes.
  std::uint32_t flags = kContextControl | kContextInteger | kContextSegments;
  if (r.has_fx) flags |= kContextFloatingPoint;
  out.put<std::uint32_t>(at + 48, flags);
  std::uint32_t mxcsr = 0;
  // MXCSR sits at byte 24 of the FXSAVE image, and the context record holds a second copy of it
  // outside that image.
  std::memcpy(&mxcsr, r.fx + 24, sizeof mxcsr);
  out.put<std::uint32_t>(at + 52, mxcsr);
  out.put<std::uint16_t>(at + 56, r.cs);
  out.put<std::uint16_t>(at + 58, r.ds);
  out.put<std::uint16_t>(at + 60, r.es);
  out.put<std::uint16_t>(at + 62, r.fs);
  out.put<std::uint16_t>(at + 64, r.gs);
  out.put<std::uint16_t>(at + 66, r.ss);
  out.put<std::uint32_t>(at + 68, r.eflags);
  // The order is the record's, with rcx and rdx before rbx, and must not be rearranged. The 17
  // values start at offset 120, so rip lands at 248 and the run ends at 256, where the
  // floating-point image begins.
  const std::uint64_t integers[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                                    r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  for (std::size_t i = 0; i < std::size(integers); ++i) out.put<std::uint64_t>(at + 120 + 8 * i, integers[i]);
  if (r.has_fx) out.put_bytes(at + 256, r.fx, sizeof r.fx);
}

std::vector<Mapping> read_maps(const std::string& text) {
  std::vector<Mapping> maps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Mapping mapping;
    char permissions[8] = {};
    unsigned long long start = 0, end = 0, offset = 0;
    int consumed = 0;
    // The device and inode are skipped, and %n, which does not add to the result, records where
    // the inode ends; a complete line therefore returns 4. The width in %7s leaves room for the
    // terminator in permissions[8].
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &start, &end, permissions, &offset, &consumed) < 4) {
      continue;
    }
    mapping.start = start;
    mapping.end = end;
    mapping.offset = offset;
    mapping.permissions = permissions;
    // Taking the rest of the line instead of one more word keeps paths with spaces whole. An
    // anonymous mapping has nothing but blanks or nothing here, and the erase leaves an empty
    // path.
    std::string rest = line.substr(static_cast<std::size_t>(consumed));
    rest.erase(0, rest.find_first_not_of(' '));
    mapping.path = rest;
    maps.push_back(std::move(mapping));
  }
  return maps;
}

// Reads the traced process's memory (up to `size` bytes; fewer where it ends being readable).
std::string read_memory(int memory, std::uint64_t address, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // One read may return less than asked, so the loop continues from where it stopped. End of
    // data or an error other than EINTR ends it, and callers judge success by the size of the
    // result.
    const ssize_t n = ::pread(memory, out.data() + got, size - got, static_cast<off_t>(address + got));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The GNU build id among ELF notes, or empty.
std::string build_id_in_notes(std::string_view notes) {
  constexpr auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::size_t at = 0;
  while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + at, sizeof header);
    const std::size_t name_at = at + sizeof header;
    // Name and descriptor are each padded to 4 bytes. With a 4-byte name and a 20-byte id, the
    // name is at 12, the id at 16 and the next note at 36, counted from the start of the note.
    const std::size_t desc_at = name_at + align4(header.n_namesz);
    // desc_at is compared first so that the subtraction cannot wrap. The sizes come from the
    // crashed process's memory, and a note that overruns its segment ends the search.
    if (desc_at > notes.size() || header.n_descsz > notes.size() - desc_at) return {};
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && notes.substr(name_at, 4) == std::string_view("GNU\0", 4)) {
      return std::string(notes.substr(desc_at, header.n_descsz));
    }
    at = desc_at + align4(header.n_descsz);
  }
  return {};
}

// The build id of the ELF image mapped at `base`, read from the process's memory.
std::string build_id_at(int memory, std::uint64_t base) {
  const std::string header = read_memory(memory, base, sizeof(Elf64_Ehdr));
  if (header.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr elf;
  std::memcpy(&elf, header.data(), sizeof elf);
  // The header may be damaged in a crashed process, so the entry size must match the structure
  // copied below, and the count limit bounds the memory read for the table.
  if (elf.e_phentsize != sizeof(Elf64_Phdr) || elf.e_phnum == 0 || elf.e_phnum > 256) return {};
  const std::string table = read_memory(memory, base + elf.e_phoff, elf.e_phnum * sizeof(Elf64_Phdr));
  if (table.size() < elf.e_phnum * sizeof(Elf64_Phdr)) return {};
  std::vector<Elf64_Phdr> segments(elf.e_phnum);
  std::memcpy(segments.data(), table.data(), table.size());
  // The load bias: where the segment that starts the file was placed, against its address.
  std::optional<std::uint64_t> bias;
  for (const Elf64_Phdr& segment : segments) {
    // A position-independent file with p_vaddr 0 mapped at `base` has bias `base`; an executable
    // linked at 0x400000 and mapped there has bias 0. Adding the bias to any p_vaddr gives its
    // address in the process.
    if (segment.p_type == PT_LOAD && segment.p_offset == 0) bias = base - segment.p_vaddr;
  }
  if (!bias) return {};
  for (const Elf64_Phdr& segment : segments) {
    // Note segments over 64 KiB are passed over to bound the read. A file can have several note
    // segments, so the search goes on until one yields an id.
    if (segment.p_type != PT_NOTE || segment.p_memsz > 64 * 1024) continue;
    std::string id = build_id_in_notes(read_memory(memory, *bias + segment.p_vaddr, segment.p_memsz));
    if (!id.empty()) return id;
  }
  return {};
}

std::vector<Module> modules_of(int memory, const std::vector<Mapping>& maps) {
  std::vector<Module> modules;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const Mapping& first = maps[i];
    // A module starts at a mapping of the start of a file. This drops anonymous memory and
    // bracketed names, and also the later segments that the inner loop has already counted.
    if (first.offset != 0 || first.path.empty() || first.path.front() != '/') continue;
    // The literal is split because E is a hexadecimal digit and would otherwise be taken into the
    // \x7f escape. Data files mapped from offset 0 fail this test.
    if (read_memory(memory, first.start, 4) != std::string_view("\x7f" "ELF", 4)) continue;
    Module module;
    module.base = first.start;
    module.path = first.path;
    std::uint64_t end = first.end;
    // The file's later segments follow its first one.
    for (std::size_t k = i + 1; k < maps.size() && maps[k].path == first.path && maps[k].offset != 0; ++k) end = maps[k].end;
    module.size = end - first.start;
    module.build_id = build_id_at(memory, first.start);
    modules.push_back(std::move(module));
  }
  return modules;
}

// The stack from the stack pointer (less the red zone) up to the end of its mapping, at most
// kStackLimit bytes, and never up into the process's arguments and environment: the mapping that
// holds them (the main thread's stack) is captured only below `strings_at`, and not at all when
// that is unknown.
void capture_stack(int memory, const std::vector<Mapping>& maps, std::optional<std::uint64_t> strings_at,
                   bool main_thread, Thread& thread) {
  const std::uint64_t sp = thread.registers.rsp;
  for (const Mapping& mapping : maps) {
    if (sp < mapping.start || sp >= mapping.end) continue;
    // The red zone is included only as far as the mapping reaches: sp 0x1050 in a mapping from
    // 0x1000 starts at 0x1000, not at 0xfd0. A stack pointer in no mapping leaves the thread
    // without a stack.
    const std::uint64_t start = std::max(mapping.start, sp >= kRedZone ? sp - kRedZone : 0);
    std::uint64_t end = std::min<std::uint64_t>(mapping.end, start + kStackLimit);
    if (!strings_at) {
      if (main_thread) return;
    } else if (*strings_at >= mapping.start && *strings_at < mapping.end) {
      end = std::min(end, *strings_at);
    }
    // If the strings begin at or below the start, nothing may be captured; this also keeps the
    // size below from wrapping.
    if (end <= start) return;
    thread.stack_start = start;
    thread.stack = read_memory(memory, start, static_cast<std::size_t>(end - start));
    return;
  }
}

// The threads under ptrace, detached on destruction.
class Attached {
 public:
  ~Attached() {
    // Each thread resumes here, with the signal that attach held back or with 0 for none. Leaving
    // the scope early releases the threads as well.
    for (const auto& [tid, signal] : threads_) ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  // Seizes and stops `tid`: 0, ESRCH for a thread already gone, or another errno value.
  int attach(pid_t tid) {
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return errno;
    // Recorded right after the seize, before anything else can fail, so the destructor also
    // detaches a thread whose stop did not succeed.
    threads_.push_back({tid, 0});
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return errno;
    int status = 0;
    // PTRACE_INTERRUPT only requests the stop; registers can be read once waitpid reports it.
    // __WALL makes the wait cover threads created with clone, not just ordinary children.
    while (::waitpid(tid, &status, __WALL) < 0) {
      if (errno != EINTR) return errno;
    }
    if (!WIFSTOPPED(status)) return ESRCH;
    // A signal that arrived first is handed back when the thread is let go.
    if ((status >> 16) != PTRACE_EVENT_STOP && WSTOPSIG(status) != SIGTRAP) threads_.back().second = WSTOPSIG(status);
    return 0;
  }

 private:
  std::vector<std::pair<pid_t, int>> threads_;
};

std::vector<pid_t> threads_of(int pid) {
  std::vector<pid_t> tids;
  const std::string directory = "/proc/" + std::to_string(pid) + "/task";
  DIR* list = ::opendir(directory.c_str());
  if (list == nullptr) return tids;
  while (dirent* entry = ::readdir(list)) {
    // Keeps the numeric entries, which skips "." and "..". If the directory cannot be opened the
    // list is empty, and write reports that no thread is left.
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(list);
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Reads to the end of the stream without asking for a size, as files under /proc report 0. An
// unreadable file gives an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the process's argument and environment strings begin (/proc/<pid>/stat: arg_start, arg_end,
// env_start, env_end). The kernel put them at the top of the main thread's stack, followed only by
// the executable's name: from there up, the stack is the user's command line and environment,
// which may hold keys and tokens.
std::optional<std::uint64_t> arguments_and_environment_start(const std::string& proc) {
  const std::string stat = read_text(proc + "/stat");
  // The command name in parentheses (which may hold spaces) is field 2; arg_start is field 48.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // Searching for the last parenthesis copes with a command name that contains one itself. What
  // follows begins at field 3, so 45 fields are skipped to reach field 48.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 48; ++field) {
    if (!(fields >> skipped)) return std::nullopt;
  }
  std::uint64_t bounds[4] = {};
  for (std::uint64_t& bound : bounds) {
    // A missing or zero bound makes the whole answer unknown, which makes capture_stack leave out
    // the main thread's stack instead of guessing a limit.
    if (!(fields >> bound) || bound == 0) return std::nullopt;
  }
  // The lowest of the four is the cut-off, so the result does not depend on whether the arguments
  // or the environment come first.
  return *std::min_element(std::begin(bounds), std::end(bounds));
}

struct Stream {
  std::uint32_t type;
  std::uint32_t size;
  std::uint32_t at;
};

void system_info(Builder& out, std::vector<Stream>& streams) {
  const std::uint32_t at = out.reserve(56);
  utsname names{};
  (void)::uname(&names);
  // Parts that the release text lacks stay 0; "6.8.0-45-generic" gives 6, 8 and 0.
  unsigned major = 0, minor = 0, build = 0;
  (void)std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint32_t vendor[3] = {};
  std::uint32_t version = 0, features = 0;
  // CPUID spells the vendor name in the order ebx, edx, ecx, so the registers are stored that way
  // and not alphabetically.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) vendor[0] = ebx, vendor[1] = edx, vendor[2] = ecx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) version = eax, features = edx;
  out.put<std::uint16_t>(at, kArchitectureAmd64);
  // Family, model and stepping are cut from the CPUID version word: 0x906EA gives family 6 and, in
  // the next field, 0xE0A for model 0xE and stepping 0xA.
  out.put<std::uint16_t>(at + 2, static_cast<std::uint16_t>((version >> 8) & 0xf));
  out.put<std::uint16_t>(at + 4, static_cast<std::uint16_t>(((version >> 4) & 0xf) << 8 | (version & 0xf)));
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The field is one byte wide. The clamp also turns the -1 of a failed sysconf into 1.
  out.put<std::uint8_t>(at + 6, static_cast<std::uint8_t>(std::clamp<long>(processors, 1, 255)));
  out.put<std::uint32_t>(at + 8, major);
  out.put<std::uint32_t>(at + 12, minor);
  out.put<std::uint32_t>(at + 16, build);
  out.put<std::uint32_t>(at + 20, kPlatformLinux);
  for (int i = 0; i < 3; ++i) out.put<std::uint32_t>(at + 32 + 4 * i, vendor[i]);
  out.put<std::uint32_t>(at + 44, version);
  out.put<std::uint32_t>(at + 48, features);
  const std::uint32_t description =
      out.string(std::string("Linux ") + names.release + " " + names.version + " " + names.machine);
  out.put<std::uint32_t>(at + 24, description);
  streams.push_back({kSystemInfoStream, 56, at});
}

}  // namespace

Result<std::filesystem::path> write(const crash_kit::CrashRequest& crash, int pid,
                                    const std::filesystem::path& directory) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<Thread> threads;
  std::string maps_text;
  std::vector<Mapping> maps;
  std::vector<Module> modules;
  {
    // Holds the threads stopped for the whole block, so registers, maps and memory describe one
    // moment. Everything that reads the process must stay inside it; the file is built after the
    // threads are released.
    Attached attached;
    for (pid_t tid : threads_of(pid)) {
      const int failed = attached.attach(tid);
      // A thread may exit between the listing and the attach, and the dump goes on without it. Any
      // other failure ends the capture.
      if (failed == ESRCH) continue;
      if (failed != 0) return Err("could not trace the crashed process (ptrace is not permitted): " + os_error_text(failed));
      Thread thread;
      thread.tid = tid;
      if (tid == crash.tid) {
        // The crash request holds the registers at the fault, whereas ptrace would report where
        // the thread has got to since then.
        thread.registers = from_signal_context(crash);
      } else {
        user_regs_struct general{};
        user_fpregs_struct floating{};
        // A thread whose registers cannot be read is left out of the dump but stays stopped with
        // the others until the block ends.
        if (::ptrace(PTRACE_GETREGS, tid, nullptr, &general) != 0) continue;
        const bool has_fp = ::ptrace(PTRACE_GETFPREGS, tid, nullptr, &floating) == 0;
        thread.registers = from_ptrace(general, has_fp ? &floating : nullptr);
      }
      threads.push_back(std::move(thread));
    }
    if (threads.empty()) return Err(std::string("the crashed process has no thread left to capture"));
    maps_text = read_text(proc + "/maps");
    maps = read_maps(maps_text);
    const unique_fd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    if (!memory) return Err("could not read the crashed process's memory: " + last_os_error());
    const std::optional<std::uint64_t> strings_at = arguments_and_environment_start(proc);
    // The main thread is the one whose thread id equals the process id, which is how capture_stack
    // knows whose stack may hold the strings.
    for (Thread& thread : threads) capture_stack(memory.get(), maps, strings_at, thread.tid == pid, thread);
    modules = modules_of(memory.get(), maps);
  }

  Builder out;
  std::vector<Stream> streams;
  // Reserved first so that the header is at offset 0. No other part can have that offset, which
  // lets 0 stand for "none" in the stack and context offsets below.
  const std::uint32_t header = out.reserve(32);
  // Must equal the number of streams pushed below. The directory ends at 32 + 12 * 7 = 116 and the
  // thread list starts at 120, so an eighth entry would overwrite the thread count.
  constexpr std::uint32_t kStreamCount = 7;
  const std::uint32_t directory_at = out.reserve(12 * kStreamCount);

  // Threads, their contexts and stacks; the stacks are the memory list as well.
  const std::uint32_t thread_list = out.reserve(4 + kThreadSize * threads.size());
  out.put<std::uint32_t>(thread_list, static_cast<std::uint32_t>(threads.size()));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stacks;  // (offset, size) per thread
  std::uint32_t crash_context = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const Thread& thread = threads[i];
    const std::size_t at = thread_list + 4 + kThreadSize * i;
    const std::uint32_t context = out.reserve(kContextSize);
    put_context(out, context, thread.registers);
    // Remembered for the exception stream, which points to this same context instead of storing a
    // second one.
    if (thread.tid == crash.tid) crash_context = context;
    const std::uint32_t stack = thread.stack.empty() ? 0 : out.append(thread.stack);
    stacks.push_back({stack, static_cast<std::uint32_t>(thread.stack.size())});
    out.put<std::uint32_t>(at, static_cast<std::uint32_t>(thread.tid));
    out.put<std::uint64_t>(at + 24, thread.stack_start);
    out.put<std::uint32_t>(at + 32, static_cast<std::uint32_t>(thread.stack.size()));
    out.put<std::uint32_t>(at + 36, stack);
    out.put<std::uint32_t>(at + 40, static_cast<std::uint32_t>(kContextSize));
    out.put<std::uint32_t>(at + 44, context);
  }
  streams.push_back({kThreadListStream, static_cast<std::uint32_t>(4 + kThreadSize * threads.size()), thread_list});

  std::size_t ranges = 0;
  for (const Thread& thread : threads) ranges += thread.stack.empty() ? 0 : 1;
  const std::uint32_t memory_list = out.reserve(4 + 16 * ranges);
  out.put<std::uint32_t>(memory_list, static_cast<std::uint32_t>(ranges));
  std::size_t range = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].stack.empty()) continue;
    // `range` counts only the stacks written, unlike i. If the second of three threads has no
    // stack, the entries are at 4 and 20 from the start of the list. They point to the bytes
    // already appended for the threads.
    const std::size_t at = memory_list + 4 + 16 * range++;
    out.put<std::uint64_t>(at, threads[i].stack_start);
    out.put<std::uint32_t>(at + 8, stacks[i].second);
    out.put<std::uint32_t>(at + 12, stacks[i].first);
  }
  streams.push_back({kMemoryListStream, static_cast<std::uint32_t>(4 + 16 * ranges), memory_list});

  const std::uint32_t module_list = out.reserve(4 + kModuleSize * modules.size());
  out.put<std::uint32_t>(module_list, static_cast<std::uint32_t>(modules.size()));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const Module& module = modules[i];
    const std::size_t at = module_list + 4 + kModuleSize * i;
    out.put<std::uint64_t>(at, module.base);
    out.put<std::uint32_t>(at + 8, static_cast<std::uint32_t>(module.size));
    out.put<std::uint32_t>(at + 20, out.string(module.path));
    if (!module.build_id.empty()) {
      // The record is the signature, low byte first, followed by the raw id, so a 20-byte id makes
      // 24 bytes. A module without an id keeps zero size and offset in these fields.
      std::string record(4, '\0');
      for (int k = 0; k < 4; ++k) record[k] = static_cast<char>((kElfBuildIdSignature >> (8 * k)) & 0xff);
      record += module.build_id;
      const std::uint32_t cv = out.append(record);
      out.put<std::uint32_t>(at + 76, static_cast<std::uint32_t>(record.size()));
      out.put<std::uint32_t>(at + 80, cv);
    }
  }
  streams.push_back({kModuleListStream, static_cast<std::uint32_t>(4 + kModuleSize * modules.size()), module_list});

  const std::uint32_t exception = out.reserve(168);
  out.put<std::uint32_t>(exception, static_cast<std::uint32_t>(crash.tid));
  // The signal number takes the place of the exception code, and the signal's code that of the
  // exception flags.
  out.put<std::uint32_t>(exception + 8, static_cast<std::uint32_t>(crash.signal));
  out.put<std::uint32_t>(exception + 12, static_cast<std::uint32_t>(crash.code));
  out.put<std::uint64_t>(exception + 24, crash.fault_address);
  // When the crashed thread was not captured, size and offset are both 0 and the exception carries
  // no registers.
  out.put<std::uint32_t>(exception + 160, crash_context != 0 ? static_cast<std::uint32_t>(kContextSize) : 0);
  out.put<std::uint32_t>(exception + 164, crash_context);
  streams.push_back({kExceptionStream, 168, exception});

  system_info(out, streams);

  const std::uint32_t misc = out.reserve(24);
  out.put<std::uint32_t>(misc, 24);
  out.put<std::uint32_t>(misc + 4, 1);  // the process id is given
  out.put<std::uint32_t>(misc + 8, static_cast<std::uint32_t>(pid));
  streams.push_back({kMiscInfoStream, 24, misc});

  const std::uint32_t maps_at = out.append(maps_text);
  streams.push_back({kLinuxMapsStream, static_cast<std::uint32_t>(maps_text.size()), maps_at});

  // Filled in last, when the number of streams and their offsets are known.
  out.put<std::uint32_t>(header, kSignature);
  out.put<std::uint32_t>(header + 4, kVersion);
  out.put<std::uint32_t>(header + 8, static_cast<std::uint32_t>(streams.size()));
  out.put<std::uint32_t>(header + 12, directory_at);
  out.put<std::uint32_t>(header + 20, static_cast<std::uint32_t>(std::time(nullptr)));
  for (std::size_t i = 0; i < streams.size(); ++i) {
    out.put<std::uint32_t>(directory_at + 12 * i, streams[i].type);
    out.put<std::uint32_t>(directory_at + 12 * i + 4, streams[i].size);
    out.put<std::uint32_t>(directory_at + 12 * i + 8, streams[i].at);
  }

  // The dump holds the process's memory: the user's alone, and never an existing file.
  const std::filesystem::path path = directory / (codec::Uuid::v4().to_simple_string() + ".dmp");
  unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return Err("could not create the minidump file: " + last_os_error());
  const std::string& bytes = out.bytes();
  std::size_t written = 0;
  // The mode given to open is reduced by the umask; fchmod sets exactly 0600 before any process
  // memory is written.
  bool failed = ::fchmod(file.get(), 0600) != 0;
  while (!failed && written < bytes.size()) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = true;
    else written += static_cast<std::size_t>(n);
  }
  // The error text is taken before the close and the removal, either of which may change errno.
  const std::string failure = failed ? last_os_error() : std::string();
  file.reset();
  if (failed) {
    std::error_code ignored;
    // A partial dump is not left behind. A failure to remove it is ignored so that the caller gets
    // the error of the write itself.
    std::filesystem::remove(path, ignored);
    return Err("could not write the minidump file: " + failure);
  }
  return path;
}

}  // namespace kestro::telemetry::minidump
