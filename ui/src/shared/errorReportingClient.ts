// The error-reporting client library, set up for the page: its own module, loaded only when
// reporting is enabled. Envelopes go to the native add-on through the setup's transport, never to
// the network; the page keeps no breadcrumbs of its own.
import * as Sentry from "@sentry/react";

import type { ClientSetup, ReportingClient } from "./reportingLibrary";

/** Parameters whose values are filtered from recorded addresses, besides the library's own list. */
const FILTERED_QUERY_PARAMETERS = ["forwarded", "-ip", "remote-", "via", "-user"];

export function startClient(setup: ClientSetup): ReportingClient {
  const decoder = new TextDecoder();
  Sentry.init({
    dsn: setup.dsn,
    release: setup.release,
    environment: setup.environment,
    transport: (options) =>
      Sentry.createTransport(options, async (request) => {
        await setup.sendEnvelope(typeof request.body === "string" ? request.body : decoder.decode(request.body));
        return { statusCode: 200 };
      }),
    dataCollection: {
      userInfo: false,
      cookies: false,
      httpHeaders: false,
      httpBodies: [],
      urlQueryParams: { deny: FILTERED_QUERY_PARAMETERS },
      genAI: { inputs: false, outputs: false },
      mcp: { inputs: false, outputs: false },
      graphQL: { document: false, variables: false },
      databaseQueryData: false,
      queues: false,
      stackFrameVariables: false,
    },
    maxBreadcrumbs: 1000,
    sampleRate: 1,
    attachStacktrace: true,
    normalizeDepth: 8,
    maxValueLength: 8192,
    initialScope: { tags: setup.tags },
    integrations: (defaults) => [
      ...defaults.filter((integration) => integration.name !== "BrowserSession"),
      Sentry.captureConsoleIntegration({ levels: ["error", "assert"] }),
    ],
    beforeBreadcrumb: (crumb) => setup.keepBreadcrumb(crumb),
    beforeSend: (event) => setup.prepareEvent(event),
  });
  const renderingError = Sentry.reactErrorHandler();
  return {
    captureException: (error, context) => void Sentry.captureException(error, context),
    addBreadcrumb: (crumb) => Sentry.addBreadcrumb(crumb),
    renderingError: (error, info) => renderingError(error, { componentStack: info?.componentStack ?? "" }),
    close: async () => {
      await Sentry.close();
      Sentry.getCurrentScope().setClient(undefined);
    },
  };
}
