// The account's avatar: its image, or its initial (a user icon without one) on a palette colour
// chosen from the user id.
import { User } from "lucide-react";
import { useState } from "react";

import type { AccountRecord } from "../clients/accountSession";

export const AVATAR_PALETTE = ["rose", "peach", "sage", "teal", "sky", "lavender"] as const;

/** 32-bit FNV-1a over the UTF-16 code units of `text`. */
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export function avatarColor(userId: string): (typeof AVATAR_PALETTE)[number] {
  return AVATAR_PALETTE[fnv1a(userId) % AVATAR_PALETTE.length];
}

export function AccountAvatar({ profile, size = 24 }: { profile: AccountRecord["profile"]; size?: number }) {
  const [failed, setFailed] = useState<string | null>(null);
  const url = profile.avatar_url ?? null;
  const style = { width: size, height: size };
  if (url && failed !== url) {
    return <img className="account-avatar" src={url} alt="" referrerPolicy="no-referrer" style={style} onError={() => setFailed(url)} />;
  }
  const initial = (profile.display_name || profile.email || "").trim().charAt(0).toUpperCase();
  return (
    <span className={`account-avatar account-avatar--${avatarColor(profile.user_id ?? "")}`} style={{ ...style, fontSize: size * 0.45 }} aria-hidden="true">
      {initial || <User size={16} aria-hidden="true" />}
    </span>
  );
}
