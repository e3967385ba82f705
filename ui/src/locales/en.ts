// English texts, the source of every translation.
export const en = {
  common: {
    windowError: "This window encountered an error. Reload it to continue.",
    reloadWindow: "Reload window",
  },
  prompter: {
    chrome: {
      listenModeNotice: "Listen on. Keep call audio playing.",
      // Stealth keeps Kestro off the taskbar here; nothing on this desktop can keep a window out of
      // screen sharing or captures, so the notices never claim it.
      stealthModeNotice: "Stealth on. Kestro is off the taskbar; screen sharing and captures still show it",
      stealthModeBlankWindowNotice: "Stealth on. Kestro is off the taskbar; screen sharing and captures still show it",
      stealthModeOffNotice: "Stealth off. Kestro is back on the taskbar.",
      pinNotice: "Window pinned. Stays on top.",
      unpinNotice: "Window unpinned",
    },
  },
  account: {
    tiers: {
      free: "Free",
      pro: "PRO",
    },
  },
  updateRequired: {
    download: "Download from the Kestro website",
  },
} as const;
