// The wizard's streamed steps, and the reducers that fold a step's
// event stream into what the screens show. Events come from the assistant's
// own command line, so every field is read defensively: a field of the wrong
// type counts as missing and never ends a run.

import { wizardInstall, wizardRun, type InstallWhat, type JsonObject, type Spec } from '../ipc/commands';
import { Channel } from '../ipc/transport';
import type { Lang, Translator } from './texts';

export type { JsonObject };

// ---- reading event fields ----------------------------------------------------

export function text(value: unknown): string | undefined {
    return typeof value === 'string' ? value : undefined;
}

export function texts(value: unknown): string[] | undefined {
    return Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : undefined;
}

export function number(value: unknown): number | undefined {
    return typeof value === 'number' && !Number.isNaN(value) ? value : undefined;
}

export function object(value: unknown): JsonObject | undefined {
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : undefined;
}

function objects(value: unknown): JsonObject[] | undefined {
    return Array.isArray(value) ? value.filter((item): item is JsonObject => object(item) !== undefined) : undefined;
}

function boolean(value: unknown): boolean | undefined {
    return typeof value === 'boolean' ? value : undefined;
}

// ---- step outcome ------------------------------------------------------------

export interface StepOutcome {
    code: number | null;
    signal: number | null;
    timed_out: boolean;
    cancelled: boolean;
}

export function readOutcome(message: JsonObject): StepOutcome {
    return {
        code: number(message.code) ?? null,
        signal: number(message.signal) ?? null,
        timed_out: !!message.timed_out,
        cancelled: !!message.cancelled,
    };
}

const endKeys = ['cancelled', 'code', 'event', 'signal', 'timed_out'];

const numberOrNull = (value: unknown) => value === null || number(value) !== undefined;

/**
 * The outcome of the runner's own "ended" event: exactly its five fields,
 * each of its type. Anything else that calls itself "ended" is an event like
 * any other and never ends a run while the step may still be running.
 */
export function runnerEnd(message: unknown): StepOutcome | undefined {
    const event = object(message);
    if (!event || event.event !== 'ended') {
        return undefined;
    }
    const keys = Object.keys(event).sort();
    const exact = keys.length === endKeys.length && keys.every((key, i) => key === endKeys[i]);
    if (
        !exact ||
        !numberOrNull(event.code) ||
        !numberOrNull(event.signal) ||
        typeof event.timed_out !== 'boolean' ||
        typeof event.cancelled !== 'boolean'
    ) {
        return undefined;
    }
    return readOutcome(event);
}

// ---- run state -----------------------------------------------------------------

export interface CheckEntry {
    ok: boolean;
    summary: string;
    checks: JsonObject[];
    action: JsonObject | null;
    values: JsonObject;
}

export interface RunStep {
    id: string;
    label: string;
    status: string;
    detail?: string;
    reason?: string;
    text?: string;
    url?: string;
    command?: string[];
    code?: number;
    check?: CheckEntry;
}

export interface LogEntry {
    line: string;
    step?: string;
    stderr?: true;
}

export interface NeedsUi {
    feature: string;
    step: string;
    label: string;
    command: string[];
    argv?: string[];
    action?: JsonObject;
    summary?: string;
}

export interface RunDone {
    ok: boolean;
    configured?: boolean;
    results: JsonObject[];
    pending: string[];
    installed?: string[];
    changed?: boolean;
    checks?: JsonObject[];
}

export interface RunState {
    steps: RunStep[];
    logs: LogEntry[];
    needsUi: NeedsUi | null;
    done: RunDone | null;
    error: { code: string; message: string } | null;
    phase: string | null;
    plan: { features: string[]; added: string[]; packages: string[] } | null;
}

export const initialRun: RunState = {
    steps: [],
    logs: [],
    needsUi: null,
    done: null,
    error: null,
    phase: null,
    plan: null,
};

export const MAX_LOG_LINES = 400;

type StepFields = Partial<Omit<RunStep, 'id'>>;

function updateStep(steps: RunStep[], id: string, fields: StepFields): RunStep[] {
    const given = Object.fromEntries(Object.entries(fields).filter(([, value]) => value !== undefined)) as StepFields;
    const index = steps.findIndex((step) => step.id === id);
    if (index >= 0) {
        const next = steps.slice();
        next[index] = { ...steps[index], ...given };
        return next;
    }
    return [...steps, { ...given, id, label: given.label ?? id, status: given.status ?? 'pending' }];
}

function addLog(logs: LogEntry[], entry: LogEntry): LogEntry[] {
    const next = [...logs, entry];
    return next.length > MAX_LOG_LINES ? next.slice(next.length - MAX_LOG_LINES) : next;
}

function readCheck(event: JsonObject): CheckEntry {
    return {
        ok: event.ok === true,
        summary: text(event.summary) ?? '',
        checks: objects(event.checks) ?? [],
        action: object(event.action) ?? null,
        values: object(event.values) ?? {},
    };
}

export function readNeedsUi(event: JsonObject): NeedsUi {
    const record: NeedsUi = {
        feature: text(event.feature) ?? '',
        step: text(event.step) ?? '',
        label: text(event.label) ?? '',
        command: texts(event.command) ?? [],
    };
    const argv = texts(event.argv);
    if (argv !== undefined) {
        record.argv = argv;
    }
    const action = object(event.action);
    if (action !== undefined) {
        record.action = action;
    }
    const summary = text(event.summary);
    if (summary !== undefined) {
        record.summary = summary;
    }
    return record;
}

function readDone(event: JsonObject): RunDone {
    const done: RunDone = {
        ok: event.ok === true,
        results: objects(event.results) ?? [],
        pending: texts(event.pending) ?? [],
    };
    const configured = boolean(event.configured);
    if (configured !== undefined) {
        done.configured = configured;
    }
    const installed = texts(event.installed);
    if (installed !== undefined) {
        done.installed = installed;
    }
    const changed = boolean(event.changed);
    if (changed !== undefined) {
        done.changed = changed;
    }
    const checks = objects(event.checks);
    if (checks !== undefined) {
        done.checks = checks;
    }
    return done;
}

/** Folds one event of a step's stream into the run state. */
export function reduceRun(state: RunState, message: unknown): RunState {
    const event = object(message);
    if (!event) {
        return state;
    }
    switch (event.event) {
        case 'progress': {
            const phase = text(event.phase);
            if (phase !== undefined) {
                const next = { ...state, phase };
                if (phase === 'plan') {
                    next.plan = {
                        features: texts(event.features) ?? [],
                        added: texts(event.added) ?? [],
                        packages: texts(event.packages) ?? [],
                    };
                }
                return next;
            }
            const step = text(event.step);
            if (step === undefined) {
                return state;
            }
            return {
                ...state,
                steps: updateStep(state.steps, step, {
                    label: text(event.label),
                    status: text(event.status) ?? 'running',
                    detail: text(event.detail),
                    reason: text(event.reason),
                    text: text(event.text),
                    url: text(event.url),
                    command: texts(event.command),
                    code: number(event.code),
                }),
            };
        }
        case 'check': {
            const target =
                text(event.step) ??
                [...state.steps].reverse().find((step) => step.status === 'checking' || step.status === 'running')?.id;
            if (target === undefined) {
                return state;
            }
            return { ...state, steps: updateStep(state.steps, target, { check: readCheck(event) }) };
        }
        case 'log': {
            const entry: LogEntry = { line: text(event.line) ?? '' };
            const step = text(event.step);
            if (step !== undefined) {
                entry.step = step;
            }
            return { ...state, logs: addLog(state.logs, entry) };
        }
        case 'text':
            return { ...state, logs: addLog(state.logs, { line: text(event.line) ?? '' }) };
        case 'stderr':
            return { ...state, logs: addLog(state.logs, { line: text(event.line) ?? '', stderr: true }) };
        case 'needs_ui': {
            const needsUi = readNeedsUi(event);
            return {
                ...state,
                needsUi,
                steps: updateStep(state.steps, needsUi.step, {
                    label: needsUi.label !== '' ? needsUi.label : undefined,
                    status: 'needs_ui',
                }),
            };
        }
        case 'done':
            return { ...state, done: readDone(event) };
        case 'error':
            return { ...state, error: { code: text(event.code) ?? 'error', message: text(event.message) ?? '' } };
        default:
            return state;
    }
}

// ---- Telegram pairing --------------------------------------------------------------

export interface PairingState {
    notes: string[];
    bot: string | null;
    token: 'written' | 'kept' | null;
    code: { code: string; link: string; expires_at: string | null } | null;
    waiting: string | null;
    paired: { name: string; dropped: number; hub: boolean } | null;
    error: { reason: string; message: string } | null;
}

export const initialPairing: PairingState = {
    notes: [],
    bot: null,
    token: null,
    code: null,
    waiting: null,
    paired: null,
    error: null,
};

export function reducePairing(state: PairingState, message: unknown): PairingState {
    const event = object(message);
    if (!event) {
        return state;
    }
    switch (event.event) {
        case 'note':
            return { ...state, notes: [...state.notes, text(event.message) ?? ''] };
        case 'bot':
            return {
                ...state,
                bot: text(event.bot) ?? null,
                token: event.token === 'written' || event.token === 'kept' ? event.token : null,
            };
        case 'code':
            return {
                ...state,
                bot: text(event.bot) ?? state.bot,
                code: {
                    code: text(event.code) ?? '',
                    link: text(event.link) ?? '',
                    expires_at: text(event.expires_at) ?? null,
                },
            };
        case 'waiting':
            return { ...state, waiting: text(event.via) ?? 'hub' };
        case 'paired':
            return {
                ...state,
                waiting: null,
                paired: { name: text(event.name) ?? '', dropped: number(event.dropped) ?? 0, hub: event.hub === true },
            };
        case 'error':
            return {
                ...state,
                waiting: null,
                error: { reason: text(event.reason) ?? 'error', message: text(event.message) ?? '' },
            };
        default:
            return state;
    }
}

/** True when the pairing failed for want of a usable bot token. */
export function tokenProblem(state: PairingState): boolean {
    const reason = state.error?.reason;
    return reason === 'no_token' || reason === 'token_invalid' || reason === 'token_refused';
}

// ---- spine deploy -------------------------------------------------------------------

export interface SpineAccount extends JsonObject {
    id?: unknown;
    name?: unknown;
}

export interface SpineState {
    progress: Array<{ key: string; text: string }>;
    needToken: { link: string; permissions: string[]; message: string } | null;
    accounts: SpineAccount[] | null;
    message: string | null;
    error: string | null;
    done: { url: string; accountId: string; tokenCreated: boolean; healthy: boolean } | null;
}

export const initialSpine: SpineState = {
    progress: [],
    needToken: null,
    accounts: null,
    message: null,
    error: null,
    done: null,
};

export function reduceSpine(state: SpineState, message: unknown): SpineState {
    const event = object(message);
    if (!event) {
        return state;
    }
    switch (event.type) {
        case 'progress':
            return {
                ...state,
                progress: [...state.progress, { key: text(event.key) ?? '', text: text(event.text) ?? '' }],
            };
        case 'need_token':
            return {
                ...state,
                needToken: {
                    link: text(event.link) ?? '',
                    permissions: Array.isArray(event.permissions)
                        ? event.permissions.map((item) => (typeof item === 'string' ? item : JSON.stringify(item)))
                        : [],
                    message: text(event.message) ?? '',
                },
            };
        case 'choose_account':
            return { ...state, accounts: objects(event.accounts) ?? [], message: text(event.message) ?? null };
        case 'error':
            return { ...state, error: text(event.message) ?? '' };
        case 'done':
            return {
                ...state,
                done: {
                    url: text(event.url) ?? '',
                    accountId: text(event.account_id) ?? '',
                    tokenCreated: event.token_created === true,
                    healthy: event.healthy === true,
                },
            };
        default: {
            const line = text(event.line);
            if ((event.event === 'stderr' || event.event === 'text') && line) {
                return { ...state, progress: [...state.progress, { key: 'log', text: line }] };
            }
            return state;
        }
    }
}

// ---- small helpers ------------------------------------------------------------------

export type NeedsUiKind = 'action' | 'guard' | 'telegram' | 'spine' | 'terminal';

export function needsUiKind(record: NeedsUi): NeedsUiKind {
    if (record.action && !record.argv) {
        return 'action';
    }
    const [first, second, third, fourth] = record.command;
    if (first === 'guard' && second === 'setup') {
        return 'guard';
    }
    if (first === 'telegram' && second === 'pair') {
        return 'telegram';
    }
    if (first === 'net' && second === 'spine' && third === 'deploy' && fourth !== undefined) {
        return 'spine';
    }
    return 'terminal';
}

/** The command line of an action, or undefined when it names none. */
export function commandText(action: JsonObject): string | undefined {
    const command = action.command;
    if (Array.isArray(command)) {
        const joined = command.map((item) => String(item)).join(' ');
        return command.length > 0 ? joined : undefined;
    }
    return typeof command === 'string' && command !== '' ? command : undefined;
}

/** What to say about how a run ended; undefined for a clean end. */
export function endText(t: Translator, outcome: StepOutcome | null): string | undefined {
    if (!outcome) {
        return undefined;
    }
    if (outcome.cancelled) {
        return t('common.cancelled');
    }
    if (outcome.timed_out) {
        return t('common.timed_out');
    }
    if (outcome.code === 0) {
        return undefined;
    }
    return t('common.exit', { code: outcome.code ?? outcome.signal ?? '?' });
}

export function checkMark(status: unknown): string {
    switch (status) {
        case 'ok':
            return '✓';
        case 'fail':
            return '✗';
        case 'warn':
            return '!';
        default:
            return '·';
    }
}

// ---- streamed steps -------------------------------------------------------------------

/**
 * Runs a streamed step: the command's events go to `onEvent` and the promise
 * resolves with the outcome of the closing "ended" event. A refused command
 * rejects and sends nothing, so nothing is waited for then.
 */
export function runStream(
    start: (events: Channel<unknown>) => Promise<unknown>,
    onEvent: (event: unknown) => void,
): Promise<StepOutcome> {
    return new Promise<StepOutcome>((resolve, reject) => {
        const events = new Channel<unknown>();
        events.onmessage = (message) => {
            const outcome = runnerEnd(message);
            if (outcome) {
                events.close();
                resolve(outcome);
                return;
            }
            onEvent(message);
        };
        start(events).catch((error: unknown) => {
            events.close();
            reject(error);
        });
    });
}

/** Runs one of the assistant's steps, streamed. */
export function runStep(spec: Spec, input: JsonObject | null, lang: Lang, onEvent: (event: unknown) => void) {
    return runStream((events) => wizardRun(spec, input, lang, events), onEvent);
}

/** Installs uv or kiv, or upgrades kiv, streamed. */
export function installStep(what: InstallWhat, onEvent: (event: unknown) => void) {
    return runStream((events) => wizardInstall(what, events), onEvent);
}
