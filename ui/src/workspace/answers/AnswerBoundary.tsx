// Content that comes from outside (an answer, one of its blocks, a formula) renders inside one of
// these: when rendering it fails, only that piece is replaced, by its fallback (the piece's own
// text), and the rest of the answer and of the window stay as they are. A piece whose source
// changes (a streamed answer grows) is tried again.
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** The source of the piece: a new source is rendered afresh. */
  source: string;
  /** What is shown in place of the piece once it failed to render. */
  fallback: ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  source: string;
}

export class AnswerBoundary extends Component<Props, State> {
  state: State = { failed: false, source: this.props.source };

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.source === state.source ? null : { failed: false, source: props.source };
  }

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Could not render part of an answer", error, info.componentStack);
  }

  render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
