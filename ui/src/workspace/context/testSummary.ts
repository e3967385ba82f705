// A context summary for tests: the defaults of a new context with the given changes.
import type { ProjectContextSummary } from "../../shared/commands";

export function summary(change: Partial<ProjectContextSummary> = {}): ProjectContextSummary {
  return {
    mode: "interview",
    customInstructions: "",
    responseLength: "balanced",
    language: "auto",
    job: null,
    materials: [],
    presetId: null,
    presetModified: false,
    maxMaterials: 5,
    maxMaterialBytes: 5 * 1_048_576,
    maxTotalMaterialBytes: 25 * 1_048_576,
    maxInstructionsChars: 5000,
    maxJobDescriptionChars: 10000,
    ...change,
  };
}
