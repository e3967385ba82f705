// The account's AI routing document as the debug pane reads it. The program hands the platform's
// JSON over untouched, so it is read here leniently: a member that is missing or of another type
// takes an empty value, and nothing of it is ever sent back but a group, a profile id and the
// revision.

export interface RoutingProfile {
  id: string;
  provider: string;
  model: string;
  endpoint: string;
  /** The provider's automatic routing mode, if the profile uses one. */
  routing: string | null;
  /** Whether the profile uses the model's reasoning mode; null: no choice for this profile. */
  reasoning: boolean | null;
  maxInputBytes: number | null;
  maxOutputTokens: number | null;
  timeoutSeconds: number | null;
}

export interface RoutingRoute {
  attempt: number | null;
  profileId: string;
  provider: string;
  /** The kind of work the route serves, where the platform names it. */
  kind: string | null;
}

export interface RoutingGroup {
  id: string;
  kinds: string[];
  routes: RoutingRoute[];
}

export interface RoutingCall {
  stage: string;
  provider: string;
  model: string;
  status: string;
  durationMs: number | null;
  costUsd: number | null;
  costUpperBoundUsd: number | null;
}

export interface LastCapture {
  route: string | null;
  status: string;
  calls: RoutingCall[];
}

export interface RoutingDocument {
  editable: boolean;
  revision: number;
  catalog: RoutingProfile[];
  groups: RoutingGroup[];
  workflowLast: LastCapture | null;
}

type Json = { readonly [key: string]: unknown };

const record = (value: unknown): Json => (value && typeof value === "object" && !Array.isArray(value) ? (value as Json) : {});
const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const numberOrNull = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

function readProfile(value: unknown): RoutingProfile {
  const profile = record(value);
  return {
    id: text(profile.id),
    provider: text(profile.provider),
    model: text(profile.model),
    endpoint: text(profile.endpoint),
    routing: textOrNull(profile.routing),
    reasoning: typeof profile.reasoning === "boolean" ? profile.reasoning : null,
    maxInputBytes: numberOrNull(profile.max_input_bytes),
    maxOutputTokens: numberOrNull(profile.max_output_tokens),
    timeoutSeconds: numberOrNull(profile.timeout_seconds),
  };
}

function readGroup(value: unknown): RoutingGroup {
  const group = record(value);
  return {
    id: text(group.id),
    kinds: list(group.kinds).filter((kind): kind is string => typeof kind === "string"),
    routes: list(group.routes).map((entry) => {
      const route = record(entry);
      return { attempt: numberOrNull(route.attempt), profileId: text(route.profile_id), provider: text(route.provider), kind: textOrNull(route.kind) };
    }),
  };
}

function readLastCapture(value: unknown): LastCapture | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const last = record(value);
  return {
    route: textOrNull(last.route),
    status: text(last.status),
    calls: list(last.calls).map((entry) => {
      const call = record(entry);
      return {
        stage: text(call.stage),
        provider: text(call.provider),
        model: text(call.model),
        status: text(call.status),
        durationMs: numberOrNull(call.duration_ms),
        costUsd: numberOrNull(call.cost_usd),
        costUpperBoundUsd: numberOrNull(call.cost_upper_bound_usd),
      };
    }),
  };
}

/** The document as the view shows it; any JSON value reads (an empty, read-only document at worst). */
export function readRoutingDocument(value: unknown): RoutingDocument {
  const document = record(value);
  return {
    editable: document.editable === true,
    revision: numberOrNull(document.revision) ?? 0,
    catalog: list(document.catalog).map(readProfile).filter((profile) => profile.id !== ""),
    groups: list(document.groups).map(readGroup).filter((group) => group.id !== ""),
    workflowLast: readLastCapture(document.workflow_last),
  };
}

/** The profile a group is set to: every kind of the group has a first-attempt route, and all of them
 * name the same profile. Null for a group without first attempts or with several profiles. */
export function groupProfile(group: RoutingGroup): string | null {
  const first = group.routes.filter((route) => route.attempt === 1);
  if (first.length === 0) return null;
  const covered = group.kinds.every((kind) => first.some((route) => route.kind === null || route.kind === kind));
  const ids = new Set(first.map((route) => route.profileId));
  return covered && ids.size === 1 ? first[0].profileId : null;
}

/** The providers of the catalogue, each once, in catalogue order. */
export function catalogProviders(catalog: readonly RoutingProfile[]): string[] {
  return [...new Set(catalog.map((profile) => profile.provider))];
}

/** The profile that differs from `profile` only in its reasoning mode (same model, endpoint, routing
 * and limits), if the catalogue has one. */
export function reasoningTwin(profile: RoutingProfile, catalog: readonly RoutingProfile[]): RoutingProfile | null {
  if (profile.reasoning === null) return null;
  return (
    catalog.find(
      (other) =>
        other.reasoning === !profile.reasoning &&
        other.provider === profile.provider &&
        other.model === profile.model &&
        other.endpoint === profile.endpoint &&
        other.routing === profile.routing &&
        other.maxInputBytes === profile.maxInputBytes &&
        other.timeoutSeconds === profile.timeoutSeconds &&
        other.maxOutputTokens === profile.maxOutputTokens,
    ) ?? null
  );
}

/** The profiles offered for a provider: each pair of reasoning twins once, by its profile without
 * reasoning (the switch picks the other). */
export function offeredProfiles(catalog: readonly RoutingProfile[], provider: string): RoutingProfile[] {
  return catalog.filter((profile) => profile.provider === provider && !(profile.reasoning === true && reasoningTwin(profile, catalog)));
}

/** How a profile is named in a list: its model, then "Auto (mode)" for a routing mode or else its
 * endpoint, and its output limit when another profile listed beside it has the same model. */
export function profileLabel(profile: RoutingProfile, listed: readonly RoutingProfile[]): string {
  const parts = [profile.model, profile.routing !== null ? `Auto (${profile.routing})` : profile.endpoint];
  const sameModel = listed.filter((other) => other.model === profile.model).length > 1;
  if (sameModel && profile.maxOutputTokens !== null) parts.push(`${profile.maxOutputTokens} output tokens`);
  return parts.filter((part) => part !== "").join(" · ");
}
