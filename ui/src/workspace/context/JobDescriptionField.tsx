// The job description of a context: a text area that also imports a posting from a pasted or
// entered link, keeping the user's own text when there is one.
import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

import { AppButton } from "../../controls/AppButton";
import type { JobLabels, JobPosting } from "../../shared/commands";
import { errorCode, invokeCommand } from "../../shared/ipc";
import { CharacterCounter } from "./CharacterCounter";

export const MAX_JOB_LINK_CHARS = 4096;

/** The labels of a posting's parts in the interface language, for the import to name them. */
function jobLabels(label: (key: keyof JobLabels) => string): JobLabels {
  return {
    role: label("role"),
    company: label("company"),
    responsibilities: label("responsibilities"),
    qualifications: label("qualifications"),
    skills: label("skills"),
    experienceRequirements: label("experienceRequirements"),
    employmentType: label("employmentType"),
    jobLocationType: label("jobLocationType"),
    jobBenefits: label("jobBenefits"),
    educationRequirements: label("educationRequirements"),
    baseSalary: label("baseSalary"),
    jobLocation: label("jobLocation"),
    applicantLocationRequirements: label("applicantLocationRequirements"),
  };
}

/** A link that may be imported: no white space, at most 4096 characters, an http or https URL. */
export function isJobLink(text: string): boolean {
  if (text === "" || /\s/.test(text) || text.length > MAX_JOB_LINK_CHARS) return false;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

const ERROR_KEYS: Record<string, string> = {
  JOB_INVALID_URL: "projects.context.job.invalidLink",
  JOB_TOO_LARGE: "projects.context.job.tooLarge",
  JOB_MULTIPLE_LISTINGS: "projects.context.job.multipleListings",
  JOB_UNSUPPORTED_PAGE: "projects.context.job.unsupportedPage",
};

interface ImportFailure {
  key: string;
  link: string | null;
}

interface Offer {
  imported: JobPosting;
}

export interface JobDescriptionFieldProps {
  job: JobPosting;
  maxChars: number | undefined;
  disabled: boolean;
  onChange: (job: JobPosting) => void;
  onBlur: () => void;
}

export function JobDescriptionField({ job, maxChars, disabled, onChange, onBlur }: JobDescriptionFieldProps) {
  const { t } = useTranslation();
  const field = useRef<HTMLTextAreaElement>(null);
  const run = useRef(0);
  const editedDuringImport = useRef(false);
  const [importing, setImporting] = useState<string | null>(null);
  const [failure, setFailure] = useState<ImportFailure | null>(null);
  const [offer, setOffer] = useState<Offer | null>(null);
  const [undo, setUndo] = useState<JobPosting | null>(null);
  const latest = useRef(job);
  latest.current = job;

  useEffect(
    () => () => {
      run.current += 1;
    },
    [],
  );

  const startImport = async (link: string) => {
    const id = ++run.current;
    const before = latest.current;
    const keepsOwnText = before.description.trim() !== "" && before.description.trim() !== link;
    editedDuringImport.current = false;
    setFailure(null);
    setOffer(null);
    setUndo(null);
    setImporting(new URL(link).hostname);
    const labels = jobLabels((key) => t(`projects.context.job.labels.${key}`));
    try {
      const result = await invokeCommand("job_import", { link, labels });
      if (id !== run.current) return;
      const imported = { link: result.resolvedUrl, description: result.description };
      if (keepsOwnText || editedDuringImport.current) setOffer({ imported });
      else onChange(imported);
    } catch (error) {
      if (id !== run.current) return;
      const code = errorCode(error);
      const key = typeof code === "string" ? ERROR_KEYS[code] : undefined;
      setFailure({ key: key ?? "projects.context.job.importFailed", link: key ? null : link });
    } finally {
      if (id === run.current) setImporting(null);
    }
  };

  const importOrRefuse = (text: string): boolean => {
    const link = text.trim();
    if (isJobLink(link)) {
      void startImport(link);
      return true;
    }
    return false;
  };

  const looksLikeLink = (text: string) => /^https?:\/\//i.test(text.trim()) || /^[a-z][a-z0-9+.-]*:\/\//i.test(text.trim());

  const paste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const text = event.clipboardData.getData("text");
    if (!isJobLink(text.trim())) return;
    event.preventDefault();
    importOrRefuse(text);
  };

  const keyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing || event.shiftKey) return;
    const whole = event.currentTarget.value.trim();
    if (whole === "" || /\s/.test(whole)) return;
    if (importOrRefuse(whole)) {
      event.preventDefault();
    } else if (looksLikeLink(whole)) {
      event.preventDefault();
      setFailure({ key: "projects.context.job.invalidLink", link: null });
    }
  };

  const cancel = () => {
    run.current += 1;
    setImporting(null);
    field.current?.focus();
  };

  const overLimit = maxChars !== undefined && [...job.description].length > maxChars;

  return (
    <div className="project-context-field project-context-job">
      <div className="project-context-field-heading">
        <label htmlFor="project-context-job">{t("projects.context.job.description")}</label>
        <CharacterCounter text={job.description} max={maxChars} />
      </div>
      <textarea
        id="project-context-job"
        ref={field}
        className="form-text-field project-context-textarea"
        value={job.description}
        placeholder={t("projects.context.job.placeholder")}
        aria-invalid={overLimit || undefined}
        disabled={disabled}
        onChange={(event) => {
          if (importing) editedDuringImport.current = true;
          setFailure(null);
          setUndo(null);
          onChange({ ...latest.current, description: event.target.value });
        }}
        onPaste={paste}
        onKeyDown={keyDown}
        onBlur={onBlur}
      />
      {importing ? (
        <p className="project-context-job-status" role="status">
          <span>{t("projects.context.job.importingFrom", { domain: importing })}</span>
          <AppButton onClick={cancel}>{t("projects.context.job.cancel")}</AppButton>
        </p>
      ) : null}
      {failure ? (
        <p className="project-context-job-error" role="alert">
          <span>{t(failure.key)}</span>
          {failure.link ? <AppButton onClick={() => void startImport(failure.link as string)}>{t("projects.context.job.retry")}</AppButton> : null}
        </p>
      ) : null}
      {offer ? (
        <div className="project-context-job-offer" role="status">
          <p>{t("projects.context.job.replacement")}</p>
          <details>
            <summary>{t("projects.context.job.preview")}</summary>
            <pre data-selectable-text>{offer.imported.description}</pre>
          </details>
          <AppButton
            variant="primary"
            onClick={() => {
              setUndo(latest.current);
              setOffer(null);
              onChange(offer.imported);
            }}
          >
            {t("projects.context.job.apply")}
          </AppButton>
          <AppButton onClick={() => setOffer(null)}>{t("projects.context.job.keep")}</AppButton>
        </div>
      ) : null}
      {undo ? (
        <AppButton
          onClick={() => {
            onChange(undo);
            setUndo(null);
          }}
        >
          {t("projects.context.job.undo")}
        </AppButton>
      ) : null}
    </div>
  );
}
