// English texts, the source of every translation. Keys are dotted paths into this record; "{{name}}"
// is a placeholder, and a key with "_one" and "_other" forms is chosen by `count`.
export const en = {
  common: {
    windowError: "This window encountered an error. Reload it to continue.",
    reloadWindow: "Reload window",
    loading: "Loading…",
  },
  settings: {
    application: {
      language: {
        auto: "Auto ({{language}})",
      },
    },
  },
  rezadovi: {
    voice: {
      noQuestionsDetected: "No questions detected",
    },
  },
  account: {
    errors: {
      rateLimited: "Too many attempts. Please wait before trying again.",
      offline: "Unable to connect. Check your internet connection.",
    },
    tiers: {
      free: "Free",
      pro: "PRO",
    },
  },
  platformErrors: {
    listenSessionLimit: "Listen stopped after reaching the {{minutes}}-minute session limit. You can start a new session manually.",
    providerBusy: "The AI provider is busy. Please try again shortly.",
    inputTooLarge: "The captured content and context are too large. Select a smaller area or shorten the context.",
    invalidResult: "AI returned an invalid response. Please try again",
    signIn: "Sign in to use cloud AI",
    pending: "The result is not confirmed yet. Try the action again to check its status.",
    expired: "This cloud result has expired. Your saved local history is still available.",
    unavailable: "Cloud AI is temporarily unavailable. Please try again later.",
    creditsExhausted: "No credits remain. Open Account to check your balance and reset date.",
    listenAlreadyActive: "Another Listen session is still active. Stop it or wait a moment, then try again.",
    transcriptionOverrun: "Speech recognition could not keep up with audio capture. Close other demanding apps and try again.",
    listenRecoveryStorage: "Could not save Listen recovery data. Check available disk space and restart Kestro.",
    audioOutputUnavailable: "No audio output device is available. Connect or enable an output device, then start Listen again.",
    listenSystemSleep: "Listen stopped because your computer went to sleep. Start Listen again to continue.",
    audioCaptureInterrupted: "Audio capture was interrupted. Listen has stopped. Check your output device, then start again.",
    listenCreditBalanceTooLow:
      "Your remaining credit balance is too small to continue Listen. Any unspent credits are still available for Capture.",
    captureInProgress: "Another capture is already in progress. Finish or cancel it, then try again.",
    accountUnavailable: "Your account can't use this right now. Try again in a moment; if it keeps happening, contact support.",
    cloudAiUnavailable: "Cloud AI isn't available for your account. If you think this is a mistake, contact support.",
    captureTimedOut: "The capture took too long and was cancelled. Try again.",
    pdfReaderUnavailable: "The PDF reader could not start, so this document was not read. Restart Kestro and try again.",
    selectionEmpty: "Nothing was selected. Drag across the area you want to analyze.",
    updateRequired: "This version of Kestro is no longer supported. Update Kestro to continue.",
    dailyUsageLimit: "You've reached today's usage limit. Please try again later.",
  },
  // Linux has no privacy panes to send the user to: capture needs an X11 session, system audio a
  // running audio server.
  permissionErrors: {
    screen: "Kestro could not capture the screen. Sign in to an X11 session, then restart Kestro.",
    systemAudio: "Kestro could not reach the system audio. Make sure the sound server is running, then restart Kestro.",
  },
  listenDemo: {
    retryLimit: "You have reached the demo attempt limit. You can still use Listen in a call",
    exhausted: "You have used all your demo sessions. Try Listen in a real interview or call.",
    inputLimit: "This demo session has reached its limit. Start a new demo question.",
    unavailable: "This demo question is unavailable",
  },
  transcripts: {
    storageFull: "Local transcript storage is full. Delete old audio sessions, then restart Listen.",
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
  updateRequired: {
    download: "Download from the Kestro website",
  },
  answers: {
    code: "Code",
    wrapLines: "Wrap lines",
    copyCode: "Copy code",
    copied: "Copied",
    copyFailed: "Could not copy code",
  },
} as const;

/** The shape of every bundle: the English one's keys with any texts. */
export type Bundle = { readonly [key: string]: string | Bundle };
