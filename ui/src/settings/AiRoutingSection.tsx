// The debug pane's "AI Routing" section: the account's routing document of the platform, read when
// the section opens and on Refresh; for each group of work the user picks a provider, one of its
// profiles and, where the profile has a twin, its reasoning mode, and Apply saves that profile for
// the group with the revision on screen. Every reply replaces the document shown; an error text is
// shown as it came.
import { useEffect, useState } from "react";

import { AppButton } from "../controls/AppButton";
import { SelectMenu } from "../controls/SelectMenu";
import { SettingsSection } from "../controls/SettingsSection";
import { SettingsToggle } from "../controls/SettingsToggle";
import { invokeCommand } from "../shared/ipc";
import {
  catalogProviders,
  groupProfile,
  offeredProfiles,
  profileLabel,
  readRoutingDocument,
  reasoningTwin,
  type LastCapture,
  type RoutingDocument,
  type RoutingGroup,
  type RoutingProfile,
} from "./aiRouting";
import { debugTexts } from "./debugTexts";
import { SettingsRow } from "./SettingsRow";

const texts = debugTexts.routing;

function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const groupName = (id: string) => texts.groups[id] ?? id;

export function AiRoutingSection() {
  const [document_, setDocument] = useState<RoutingDocument | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async (call: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      setDocument(readRoutingDocument(await call()));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    let current = true;
    setBusy(true);
    invokeCommand("ai_routing_settings").then(
      (reply) => current && setDocument(readRoutingDocument(reply)),
      (failure: unknown) => current && setError(failureText(failure)),
    ).finally(() => current && setBusy(false));
    return () => {
      current = false;
    };
  }, []);

  const refresh = () => void run(() => invokeCommand("ai_routing_settings"));
  const save = (group: string, profileId: string, revision: number) =>
    void run(() => invokeCommand("ai_routing_save", { group, profileId, revision }));

  return (
    <SettingsSection title={texts.title} description={texts.description}>
      <SettingsRow
        description={document_ && !document_.editable ? texts.readOnly : document_ ? null : texts.loading}
        error={error}
      >
        <AppButton onClick={refresh} disabled={busy}>
          {texts.refresh}
        </AppButton>
      </SettingsRow>
      {document_
        ? document_.groups.map((group) => (
            <GroupRow
              // A new document starts every choice afresh.
              key={`${group.id}@${document_.revision}`}
              group={group}
              document={document_}
              disabled={busy || !document_.editable}
              onApply={(profileId) => save(group.id, profileId, document_.revision)}
            />
          ))
        : null}
      {document_?.workflowLast ? <LastCaptureRow last={document_.workflowLast} /> : null}
    </SettingsSection>
  );
}

function GroupRow({ group, document, disabled, onApply }: { group: RoutingGroup; document: RoutingDocument; disabled: boolean; onApply: (profileId: string) => void }) {
  const catalog = document.catalog;
  const currentId = groupProfile(group);
  const current = catalog.find((profile) => profile.id === currentId) ?? null;
  const [provider, setProvider] = useState<string | null>(current?.provider ?? null);
  const [chosenId, setChosenId] = useState<string | null>(current?.id ?? null);
  const name = groupName(group.id);

  const offered = provider === null ? [] : offeredProfiles(catalog, provider);
  const chosen = catalog.find((profile) => profile.id === chosenId) ?? null;
  const twin = chosen ? reasoningTwin(chosen, catalog) : null;
  // The entry of the list that stands for the chosen profile and its twin.
  const listedId = chosen && chosen.reasoning === true && twin ? twin.id : chosenId;

  return (
    <SettingsRow
      title={name}
      description={current ? texts.current(currentLabel(current, catalog)) : currentId === null && group.routes.length > 0 ? texts.mixed : null}
    >
      <div className="debug-routing-controls">
        <SelectMenu
          ariaLabel={texts.provider(name)}
          disabled={disabled}
          placeholder={texts.chooseProvider}
          value={provider}
          options={catalogProviders(catalog).map((value) => ({ value, label: value }))}
          onValueChange={(value) => {
            setProvider(value);
            setChosenId(null);
          }}
        />
        <SelectMenu
          ariaLabel={texts.profile(name)}
          disabled={disabled || provider === null}
          placeholder={texts.chooseProfile}
          value={listedId}
          options={offered.map((profile) => ({ value: profile.id, label: profileLabel(profile, offered) }))}
          onValueChange={setChosenId}
        />
        {chosen && twin ? (
          <label className="debug-inline-toggle">
            <span>{texts.reasoningTitle}</span>
            <SettingsToggle
              label={texts.reasoning(name)}
              checked={chosen.reasoning === true}
              disabled={disabled}
              onChange={() => setChosenId(twin.id)}
            />
          </label>
        ) : null}
        <AppButton variant="primary" disabled={disabled || chosenId === null || chosenId === currentId} onClick={() => chosenId && onApply(chosenId)}>
          {texts.apply}
        </AppButton>
      </div>
    </SettingsRow>
  );
}

/** The group's profile as the lists name it, and whether it uses reasoning. */
function currentLabel(profile: RoutingProfile, catalog: readonly RoutingProfile[]): string {
  const label = profileLabel(profile, offeredProfiles(catalog, profile.provider));
  return profile.reasoning === true ? `${label} · ${texts.reasoningOn}` : label;
}

function dollars(value: number): string {
  return `$${value.toFixed(4)}`;
}

function LastCaptureRow({ last }: { last: LastCapture }) {
  return (
    <SettingsRow title={texts.lastCapture} description={[last.route !== null ? texts.route(last.route) : null, last.status].filter(Boolean).join(" · ")}>
      {last.calls.length === 0 ? (
        <span className="debug-muted">{texts.noCalls}</span>
      ) : (
        <ul className="debug-calls">
          {last.calls.map((call, index) => (
            <li key={index}>
              {[
                call.stage,
                `${call.provider} ${call.model}`.trim(),
                call.status,
                call.durationMs !== null ? `${call.durationMs} ms` : null,
                call.costUsd !== null ? dollars(call.costUsd) : call.costUpperBoundUsd !== null ? `≤ ${dollars(call.costUpperBoundUsd)}` : null,
              ]
                .filter(Boolean)
                .join(" · ")}
            </li>
          ))}
        </ul>
      )}
    </SettingsRow>
  );
}
