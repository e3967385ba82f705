// The debug pane's own-key providers: which provider answers captures with the user's own key, its
// key (kept by the program in the desktop's Secret Service; the view only sees whether one is
// stored), its model from the vendor's list, Groq's reasoning effort and Alibaba Cloud's API host.
// The settings are read (and synchronised with the account) when the section opens, and follow
// every "byok-settings-changed"; a failed command shows its text as it came.
import { useEffect, useState } from "react";

import { AppButton } from "../controls/AppButton";
import { SelectMenu } from "../controls/SelectMenu";
import { SettingsSection } from "../controls/SettingsSection";
import type { ByokProviderSummary, ByokSettingsSummary } from "../shared/commands";
import { invokeCommand, listen } from "../shared/ipc";
import { debugTexts, PROVIDER_LABELS } from "./debugTexts";
import { SettingsRow } from "./SettingsRow";

const texts = debugTexts.ownKey;

function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

const labelOf = (provider: string) => PROVIDER_LABELS[provider] ?? provider;

export function OwnKeySection() {
  const [summary, setSummary] = useState<ByokSettingsSummary | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    setBusy(true);
    invokeCommand("byok_settings")
      .then(
        (reply) => current && setSummary(reply),
        (failure: unknown) => current && setError(failureText(failure)),
      )
      .finally(() => current && setBusy(false));
    const unlisten = listen("byok-settings-changed", (event) => {
      if (current) setSummary(event.payload);
    });
    return () => {
      current = false;
      void unlisten.then((stop) => stop()).catch(() => {});
    };
  }, []);

  /** One command at a time; its summary (when it answers one) is shown, its failure as it came. */
  const run = async (call: () => Promise<ByokSettingsSummary | null>): Promise<boolean> => {
    setBusy(true);
    setError(null);
    try {
      const reply = await call();
      if (reply) setSummary(reply);
      return true;
    } catch (failure) {
      setError(failureText(failure));
      return false;
    } finally {
      setBusy(false);
    }
  };

  const active = summary?.providers.find((provider) => provider.id === summary.activeProvider) ?? null;

  return (
    <SettingsSection title={texts.title} description={texts.description}>
      <SettingsRow
        title={texts.provider}
        description={summary ? (active?.ready ? texts.ready : texts.notReady) : texts.loading}
        error={error}
      >
        <SelectMenu
          ariaLabel={texts.providerLabel}
          disabled={busy || !summary}
          value={summary?.activeProvider ?? null}
          options={(summary?.providers ?? []).map((provider) => ({ value: provider.id, label: labelOf(provider.id) }))}
          onValueChange={(provider) => void run(() => invokeCommand("byok_select_provider", { provider }))}
        />
      </SettingsRow>
      {active ? <ProviderRows key={active.id} provider={active} busy={busy} run={run} /> : null}
    </SettingsSection>
  );
}

function ProviderRows({
  provider,
  busy,
  run,
}: {
  provider: ByokProviderSummary;
  busy: boolean;
  run: (call: () => Promise<ByokSettingsSummary | null>) => Promise<boolean>;
}) {
  const [key, setKey] = useState("");
  const [host, setHost] = useState(provider.apiBaseUrl ?? "");
  const label = labelOf(provider.id);
  const id = provider.id;
  const models = provider.cachedModels.includes(provider.selectedModel) || provider.selectedModel === ""
    ? provider.cachedModels
    : [provider.selectedModel, ...provider.cachedModels];

  const saveKey = async () => {
    if (await run(() => invokeCommand("byok_save_api_key", { provider: id, apiKey: key }))) setKey("");
  };

  return (
    <>
      <SettingsRow title={texts.apiKey} description={provider.apiKeyConfigured ? texts.keyStored(provider.apiKeyLength) : texts.noKey}>
        <form
          className="debug-inline-form"
          onSubmit={(event) => {
            event.preventDefault();
            void saveKey();
          }}
        >
          <input
            type="password"
            className="debug-text-field"
            aria-label={texts.apiKeyLabel(label)}
            autoComplete="off"
            spellCheck={false}
            value={key}
            disabled={busy}
            onChange={(event) => setKey(event.target.value)}
          />
          <AppButton type="submit" variant="primary" disabled={busy || key.trim() === ""}>
            {texts.saveKey}
          </AppButton>
          {provider.apiKeyConfigured ? (
            <AppButton disabled={busy} onClick={() => void run(() => invokeCommand("byok_remove_api_key", { provider: id }))}>
              {texts.removeKey}
            </AppButton>
          ) : null}
        </form>
      </SettingsRow>
      {id === "alibaba" ? (
        <SettingsRow title={texts.apiHost}>
          <form
            className="debug-inline-form"
            onSubmit={(event) => {
              event.preventDefault();
              void run(() => invokeCommand("byok_save_api_base_url", { provider: id, apiBaseUrl: host }));
            }}
          >
            <input
              type="url"
              className="debug-text-field"
              aria-label={texts.apiHostLabel}
              spellCheck={false}
              value={host}
              disabled={busy}
              onChange={(event) => setHost(event.target.value)}
            />
            <AppButton type="submit" disabled={busy}>
              {texts.saveHost}
            </AppButton>
          </form>
        </SettingsRow>
      ) : null}
      <SettingsRow title={texts.model}>
        <div className="debug-inline-form">
          <SelectMenu
            ariaLabel={texts.modelLabel(label)}
            disabled={busy}
            placeholder={texts.noModel}
            value={provider.selectedModel === "" ? null : provider.selectedModel}
            options={models.map((model) => ({ value: model, label: model }))}
            onValueChange={(model) => void run(() => invokeCommand("byok_select_model", { provider: id, model }))}
          />
          <AppButton
            disabled={busy || !provider.apiKeyConfigured}
            onClick={() =>
              void run(async () => {
                await invokeCommand("byok_list_models", { provider: id });
                return null;
              })
            }
          >
            {texts.loadModels}
          </AppButton>
        </div>
      </SettingsRow>
      {provider.supportedReasoningEfforts.length > 0 ? (
        <SettingsRow title={texts.reasoningEffort}>
          <SelectMenu
            ariaLabel={texts.reasoningEffortLabel(provider.selectedModel)}
            disabled={busy}
            value={provider.reasoningEffort}
            options={provider.supportedReasoningEfforts.map((effort) => ({ value: effort, label: effort }))}
            onValueChange={(reasoningEffort) =>
              void run(() => invokeCommand("byok_select_reasoning_effort", { provider: id, model: provider.selectedModel, reasoningEffort }))
            }
          />
        </SettingsRow>
      ) : null}
    </>
  );
}
