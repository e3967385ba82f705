// English texts, the source of every translation. Keys are dotted paths into this record; "{{name}}"
// is a placeholder, and a key with "_one" and "_other" forms is chosen by `count`.
export const en = {
  common: {
    windowError: "This window encountered an error. Reload it to continue.",
    reloadWindow: "Reload window",
    cancel: "Cancel",
    create: "Create",
    delete: "Delete",
    rename: "Rename",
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
    emptyHistory: {
      contextHint: "Add a job description, documents, or instructions for more accurate, relevant answers",
      contextHintDismiss: "Dismiss hint",
    },
  },
  projects: {
    context: {
      title: "Context",
      job: {
        description: "Job Description",
        placeholder: "Paste job description text or a job link to auto-import…",
        importingFrom: "Importing from {{domain}}…",
        replacement: "A description was found; your current text has been kept",
        preview: "Preview imported description",
        apply: "Use imported text",
        keep: "Keep my text",
        undo: "Undo",
        cancel: "Cancel",
        retry: "Retry",
        invalidLink: "Enter a public HTTP or HTTPS job link",
        tooLarge: "This page or description is too large; paste the relevant text manually",
        multipleListings: "This page contains multiple jobs; use a link to one vacancy",
        unsupportedPage: "This page can’t be imported automatically; copy the job description and paste it here",
        importFailed: "Could not import this page; try again or paste the description manually",
        labels: {
          role: "Role",
          company: "Company",
          responsibilities: "Responsibilities",
          qualifications: "Qualifications",
          skills: "Skills",
          experienceRequirements: "Experience",
          employmentType: "Employment type",
          jobLocationType: "Work location",
          jobBenefits: "Benefits",
          educationRequirements: "Education",
          baseSalary: "Salary",
          jobLocation: "Location",
          applicantLocationRequirements: "Applicant location",
        },
      },
      instructionsTitle: "Custom Instructions",
      instructionsPlaceholder: "Add relevant context, preferences, and instructions for responses…",
      responseLength: {
        title: "Response length",
        concise: "Concise",
        balanced: "Balanced",
        detailed: "Detailed",
      },
      language: {
        title: "Language",
        label: "AI response language",
        auto: "Auto ({{language}})",
      },
      customPresets: {
        select: "Preset",
        empty: "No presets yet",
        manage: "Manage {{name}}",
        create: "New preset",
        rename: "Rename",
        duplicate: "Duplicate",
        createEmptyTitle: "Create empty context preset",
        renameTitle: "Rename context preset",
        nameLabel: "Preset name",
        namePlaceholder: "e.g. Product interview",
        deleteTitle: "Delete “{{name}}”?",
        deleteDescription: "The saved preset and its documents will be permanently removed",
        deleteConfirm: "Delete",
        switching: "Switching preset…",
        working: "Updating presets…",
      },
      documentsTitle: "Documents",
      interviewDocumentsTitle: "CV/Documents",
      dropHint: "Drop files or click to add",
      dropFormats: "PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON — up to {{max}} files · {{size}} MB each",
      uploadErrors: {
        pdfText: "This PDF has no extractable text layer. Export it with selectable text or upload a text document.",
        pdfReader: "The PDF reader could not start, so this document was not read. Restart Kestro and try again.",
        count: "Up to {{max}} files allowed; you can add {{remaining}} more",
        format: "Unsupported format: {{name}}",
        empty: "{{name}} is empty",
        size: "{{name}} exceeds the {{max}} MB limit",
        total: "Documents exceed the {{max}} MB total limit",
        failed: "Could not add {{name}}: {{reason}}",
        unreadable: "Could not read the document",
      },
      removeDocument: "Remove {{name}}",
      missingDocument: "File missing",
      missingDocumentHint: "A document's file is missing, so answers don't use it. Remove it and attach it again.",
      saving: "Saving…",
      saveFailed: "Could not save session context changes: {{reason}}",
      modes: {
        title: "Mode",
        interview: "Interview",
        codingInterview: "Coding Interview",
        quizTest: "Quiz/Test",
        call: "Call",
      },
    },
  },
  updateRequired: {
    download: "Download from the Kestro website",
  },
} as const;

/** The shape of every bundle: the English one's keys with any texts. */
export type Bundle = { readonly [key: string]: string | Bundle };
