import { describe, expect, it } from "vitest";

import type { AccountRecord } from "../shared/commands";
import { rootScreen, type RootInputs } from "./rootScreen";

const account = { profile: { user_id: "u1", email: "ada@example.com" } } as AccountRecord;
const settled: RootInputs = {
  account: null,
  accountLoading: false,
  accountError: null,
  localHistoryOwner: null,
  deletion: { loading: false, status: null, failed: false, confirmedNone: true },
};

describe("the screen the workspace window shows", () => {
  it.each<[string, Partial<RootInputs>, string]>([
    ["a deletion in progress, before anything else", { account, accountLoading: true, deletion: { ...settled.deletion, status: { phase: "accepted" } } }, "deletion"],
    ["a failed deletion check never answered before", { account, deletion: { loading: false, status: null, failed: true, confirmedNone: false } }, "deletion"],
    ["a failed deletion check after one that found none", { account, deletion: { loading: false, status: null, failed: true, confirmedNone: true } }, "workspace"],
    ["the account still loading", { accountLoading: true }, "loading"],
    ["the deletion check still loading", { account, deletion: { ...settled.deletion, loading: true } }, "loading"],
    ["a client too old for the platform", { accountError: "CLIENT_UPDATE_REQUIRED", localHistoryOwner: "u1" }, "updateRequired"],
    ["no account but a local history", { accountError: "NETWORK_UNAVAILABLE", localHistoryOwner: "u1" }, "offline"],
    ["an account", { account, accountError: "CLIENT_UPDATE_REQUIRED" }, "workspace"],
    ["nothing else", {}, "signIn"],
  ])("%s", (_, inputs, expected) => {
    expect(rootScreen({ ...settled, ...inputs })).toBe(expected);
  });
});
