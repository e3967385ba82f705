// The documents of a context: which files may be added, the checks a batch passes before any
// upload, and how sizes are written.
import type { TFunction } from "i18next";

import type { ProjectContextSummary } from "../../shared/commands";

/** A file to upload: its name, its size and a way to read its bytes. */
export interface DocumentFile {
  name: string;
  size: number;
  read(): Promise<ArrayBuffer>;
}

export const DOCUMENT_EXTENSIONS = ["pdf", "docx", "xlsx", "pptx", "txt", "md", "csv", "json"] as const;

/** The file chooser's accept list. */
export const DOCUMENT_ACCEPT = DOCUMENT_EXTENSIONS.map((extension) => `.${extension}`).join(",");

export const MEGABYTE = 1_048_576;
export const DEFAULT_MAX_MATERIALS = 5;
export const DEFAULT_MAX_MATERIAL_MB = 5;

/** The file name's last extension, lower-cased ("" without one). */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The text cut to `max` characters (code points), the last of them an ellipsis when it was cut. */
export function shortened(text: string, max: number): string {
  const points = [...text];
  return points.length <= max ? text : `${points.slice(0, max - 1).join("")}…`;
}

function megabytes(bytes: number): number {
  return Math.round((bytes / MEGABYTE) * 10) / 10;
}

/** The first problem of adding `files` to the context, or null when the batch may be uploaded. */
export function validateDocuments(summary: ProjectContextSummary, files: readonly Pick<DocumentFile, "name" | "size">[], t: TFunction): string | null {
  const existing = summary.materials.length;
  if (existing + files.length > summary.maxMaterials) {
    return t("projects.context.uploadErrors.count", { max: summary.maxMaterials, remaining: Math.max(0, summary.maxMaterials - existing) });
  }
  for (const file of files) {
    const name = shortened(file.name, 60);
    if (!(DOCUMENT_EXTENSIONS as readonly string[]).includes(extensionOf(file.name))) return t("projects.context.uploadErrors.format", { name });
    if (file.size === 0) return t("projects.context.uploadErrors.empty", { name });
    if (file.size > summary.maxMaterialBytes) return t("projects.context.uploadErrors.size", { name, max: megabytes(summary.maxMaterialBytes) });
  }
  const total = summary.materials.reduce((sum, material) => sum + material.sizeBytes, 0) + files.reduce((sum, file) => sum + file.size, 0);
  if (total > summary.maxTotalMaterialBytes) return t("projects.context.uploadErrors.total", { max: megabytes(summary.maxTotalMaterialBytes) });
  return null;
}

/** A document's size in the interface language: megabytes from 1 MiB up, else kilobytes, with at
 * most one fraction digit and the short unit. */
export function formatDocumentSize(bytes: number, language: string): string {
  const [value, unit] = bytes >= MEGABYTE ? [bytes / MEGABYTE, "megabyte"] : [bytes / 1024, "kilobyte"];
  return new Intl.NumberFormat(language, { style: "unit", unit, unitDisplay: "short", maximumFractionDigits: 1 }).format(value);
}
