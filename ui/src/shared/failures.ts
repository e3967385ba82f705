// Failure texts and categories: the one way a view turns a failure into words or a category.
import type { TFunction } from "i18next";

export type PermissionKind = "screen" | "systemAudio";

export function errorMessage(failure: string, _t: TFunction): string {
  return failure;
}

export function permissionKind(_failure: string): PermissionKind | undefined {
  return undefined;
}

export function errorCategory(_failure: unknown): string {
  return "other";
}

export function signInErrorCategory(_failure: unknown): string {
  return "other";
}
