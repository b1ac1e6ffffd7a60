// View pieces every wizard screen shares: the footer, the output panel, the
// error banner, link buttons, a command line with its Copy button, badges and
// the placeholder of the steps that need kiv's setup status.

import { useEffect, useRef, useState, type Dispatch, type ReactNode } from 'react';

import { openLink, wizardCancel } from '../ipc/commands';
import type { JsonObject, LogEntry } from './runs';
import { stepBefore, type StepId, type WizardAction, type WizardState } from './state';
import type { Translator } from './texts';
import type { WizardStatus } from './features';

export interface Problem {
    code: string;
    message: string;
}

export interface Discovery extends JsonObject {
    kiv?: unknown;
    uv?: unknown;
    rejected?: unknown;
    saved_hub?: unknown;
    saved_chat?: unknown;
    install_version?: unknown;
    hub_ready?: unknown;
}

/** What every step screen receives. */
export interface StepProps {
    t: Translator;
    state: WizardState;
    dispatch: Dispatch<WizardAction>;
    discovery: Discovery | null;
    discovering: boolean;
    status: WizardStatus | null;
    problem: Problem | null;
    loading: boolean;
    firstRun: boolean;
    busy: boolean;
    setBusy: (busy: boolean) => void;
    rediscover: () => Promise<Discovery | null>;
    reload: () => Promise<WizardStatus | null>;
}

export function classes(...names: Array<string | false | null | undefined>): string {
    return names.filter(Boolean).join(' ');
}

/** The catalog's word for a value of the assistant's, or the value itself when the catalog has none. */
export function wordFor(t: Translator, group: string, value: string): string {
    const key = `${group}.${value}`;
    const word = t(key);
    return word === key ? value : word;
}

export function Footer({
    t,
    busy,
    onBack,
    onSkip,
    children,
}: {
    t: Translator;
    busy: boolean;
    onBack?: () => void;
    onSkip?: () => void;
    children?: ReactNode;
}) {
    return (
        <footer className="wizard-footer">
            <div>
                {onBack && (
                    <button type="button" disabled={busy} onClick={onBack}>
                        {t('nav.back')}
                    </button>
                )}
            </div>
            <div className="wizard-footer-end">
                {busy && (
                    <button type="button" onClick={() => void wizardCancel().catch(() => {})}>
                        {t('nav.cancel')}
                    </button>
                )}
                {onSkip && (
                    <button type="button" disabled={busy} onClick={onSkip}>
                        {t('nav.skip')}
                    </button>
                )}
                {children}
            </div>
        </footer>
    );
}

export function OutputPanel({ t, logs, open }: { t: Translator; logs: LogEntry[]; open: boolean }) {
    if (logs.length === 0) {
        return null;
    }
    return (
        <details className="output" open={open}>
            <summary>{`${t('common.output')} (${logs.length})`}</summary>
            <pre className="log">
                {logs.map((entry, index) => (
                    <span key={index} className={entry.stderr ? 'muted' : undefined}>
                        {`${entry.line}\n`}
                    </span>
                ))}
            </pre>
        </details>
    );
}

export function ErrorBanner({ children }: { children?: ReactNode }) {
    if (children === undefined || children === null || children === false || children === '') {
        return null;
    }
    return (
        <p role="alert" className="banner error">
            {children}
        </p>
    );
}

export function LinkButton({
    url,
    children,
    primary,
    disabled,
}: {
    url: string;
    children: ReactNode;
    primary?: boolean;
    disabled?: boolean;
}) {
    return (
        <button
            type="button"
            className={primary ? 'primary' : undefined}
            disabled={disabled}
            onClick={() => void openLink(url).catch(() => {})}
        >
            {children} ↗
        </button>
    );
}

export const COPIED_MS = 1500;

export function CommandLine({ t, command }: { t: Translator; command: string }) {
    const [copied, setCopied] = useState(false);
    const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
    useEffect(() => () => clearTimeout(timer.current), []);
    const copy = () => {
        const done = () => {
            clearTimeout(timer.current);
            setCopied(true);
            timer.current = setTimeout(() => setCopied(false), COPIED_MS);
        };
        try {
            void navigator.clipboard.writeText(command).then(done, () => {});
        } catch {
            // No clipboard: the command stays selectable in its block.
        }
    };
    return (
        <div className="command-line">
            <pre className="code">{command}</pre>
            <button type="button" onClick={copy}>
                {copied ? t('common.copied') : t('common.copy')}
            </button>
        </div>
    );
}

export function Badge({ kind, children }: { kind: string; children: ReactNode }) {
    if (children === '' || children === null || children === undefined) {
        return null;
    }
    return <span className={classes('badge', kind)}>{children}</span>;
}

/** What the steps that need a status show without one. */
export function Placeholder({ props, step }: { props: StepProps; step: StepId }) {
    const { t, dispatch, loading, discovering, busy } = props;
    return (
        <div className="wizard-step">
            <h1>{t(`${step}.title`)}</h1>
            <p className="muted">{loading || discovering ? t('common.loading') : t('common.needs_kiv')}</p>
            <Footer
                t={t}
                busy={busy}
                onBack={() => dispatch({ type: 'go', step: stepBefore(step) })}
                onSkip={() => dispatch({ type: 'skip', step })}
            />
        </div>
    );
}
