import { afterEach, describe, expect, it } from 'vitest';

import { wizardInstall, wizardPtyStart } from '../ipc/commands';
import { installFakeNative, type FakeNative } from '../test/fakeNative';
import {
    checkMark,
    commandText,
    endText,
    initialPairing,
    initialRun,
    initialSpine,
    needsUiKind,
    readNeedsUi,
    reducePairing,
    reduceRun,
    reduceSpine,
    runStream,
    runStep,
    tokenProblem,
    type RunState,
} from './runs';
import { translatorFor } from './texts';

const fold = <S>(reducer: (state: S, event: unknown) => S, initial: S, events: unknown[]) =>
    events.reduce<S>((state, event) => reducer(state, event), initial);

describe('reduceRun', () => {
    it.each<[string, unknown[], Partial<RunState>]>([
        ['a phase', [{ event: 'progress', phase: 'download', url: 'x' }], { phase: 'download' }],
        [
            'the plan phase keeps its lists, strings only',
            [{ event: 'progress', phase: 'plan', features: ['a', 3], added: 'b' }],
            { phase: 'plan', plan: { features: ['a'], added: [], packages: [] } },
        ],
        [
            'a new step without a label shows under its id, running',
            [{ event: 'progress', step: 'token' }],
            { steps: [{ id: 'token', label: 'token', status: 'running' }] },
        ],
        [
            'a later event without detail keeps the earlier detail',
            [
                { event: 'progress', step: 's', label: 'Step', detail: 'first', code: 1 },
                { event: 'progress', step: 's', status: 'done', detail: 7 },
            ],
            { steps: [{ id: 's', label: 'Step', status: 'done', detail: 'first', code: 1 }] },
        ],
        ['progress with neither phase nor step', [{ event: 'progress', what: 1 }], {}],
        [
            'a check without step goes to the latest checking or running step',
            [
                { event: 'progress', step: 'a', status: 'checking' },
                { event: 'progress', step: 'b', status: 'running' },
                { event: 'progress', step: 'c', status: 'done' },
                { event: 'check', ok: true, summary: 'fine', checks: [{ status: 'ok', id: 'x' }, 'junk'] },
            ],
            {
                steps: [
                    { id: 'a', label: 'a', status: 'checking' },
                    {
                        id: 'b',
                        label: 'b',
                        status: 'running',
                        check: {
                            ok: true,
                            summary: 'fine',
                            checks: [{ status: 'ok', id: 'x' }],
                            action: null,
                            values: {},
                        },
                    },
                    { id: 'c', label: 'c', status: 'done' },
                ],
            },
        ],
        [
            'a check with no step to go to is dropped',
            [
                { event: 'progress', step: 'a', status: 'done' },
                { event: 'check', ok: true },
            ],
            {
                steps: [{ id: 'a', label: 'a', status: 'done' }],
            },
        ],
        [
            'a check naming an unknown step adds it, pending',
            [{ event: 'check', step: 'z', values: { host: 'h' }, action: [] }],
            {
                steps: [
                    {
                        id: 'z',
                        label: 'z',
                        status: 'pending',
                        check: { ok: false, summary: '', checks: [], action: null, values: { host: 'h' } },
                    },
                ],
            },
        ],
        [
            'log lines of every kind',
            [
                { event: 'log', step: 's', line: 'one' },
                { event: 'text', line: 'two' },
                { event: 'stderr', line: 'three' },
                { event: 'text' },
            ],
            { logs: [{ line: 'one', step: 's' }, { line: 'two' }, { line: 'three', stderr: true }, { line: '' }] },
        ],
        [
            'needs_ui records the step and marks it, keeping a known label when the record has none',
            [
                { event: 'progress', step: 'pair', label: 'Pairing' },
                { event: 'needs_ui', feature: 'telegram', step: 'pair', command: ['telegram', 'pair', 1] },
            ],
            {
                needsUi: { feature: 'telegram', step: 'pair', label: '', command: ['telegram', 'pair'] },
                steps: [{ id: 'pair', label: 'Pairing', status: 'needs_ui' }],
            },
        ],
        [
            'done with defaults',
            [{ event: 'done', ok: 1, results: [{ status: 'done' }, 'x'], installed: ['a'], checks: 'no' }],
            { done: { ok: false, results: [{ status: 'done' }], pending: [], installed: ['a'] } },
        ],
        ['error with defaults', [{ event: 'error' }], { error: { code: 'error', message: '' } }],
        ['unknown events and non-objects change nothing', [{ event: 'ended' }, null, 'text', [1]], {}],
    ])('%s', (_name, events, change) => {
        expect(fold(reduceRun, initialRun, events)).toEqual({ ...initialRun, ...change });
    });

    it('keeps the last 400 log lines', () => {
        const events = Array.from({ length: 401 }, (_, i) => ({ event: 'text', line: `line ${i}` }));
        const state = fold(reduceRun, initialRun, events);
        expect(state.logs).toHaveLength(400);
        expect(state.logs[0].line).toBe('line 1');
        expect(state.logs[399].line).toBe('line 400');
    });
});

describe('needsUiKind and commandText', () => {
    const record = (fields: Record<string, unknown>) => readNeedsUi({ feature: 'f', step: 's', ...fields });

    it.each<[Record<string, unknown>, string]>([
        [{ action: { text: 'do it' } }, 'action'],
        [{ action: { text: 'do it' }, argv: ['x'], command: ['run'] }, 'terminal'],
        [{ command: ['guard', 'setup'] }, 'guard'],
        [{ command: ['guard'] }, 'terminal'],
        [{ command: ['telegram', 'pair', '--json'] }, 'telegram'],
        [{ command: ['net', 'spine', 'deploy', '/Users/me/spine'] }, 'spine'],
        [{ command: ['net', 'spine', 'deploy'] }, 'terminal'],
        [{}, 'terminal'],
    ])('%j is %s', (fields, kind) => {
        expect(needsUiKind(record(fields))).toBe(kind);
    });

    it.each<[unknown, string | undefined]>([
        [['sudo', 'kiv', 'guard'], 'sudo kiv guard'],
        [[], undefined],
        ['open -a Termius', 'open -a Termius'],
        ['', undefined],
        [undefined, undefined],
    ])('the command %j reads %j', (command, text) => {
        expect(commandText({ command })).toBe(text);
    });
});

describe('reducePairing', () => {
    it('follows a pairing from notes to the pairing', () => {
        const state = fold(reducePairing, initialPairing, [
            { event: 'note', message: 'hello' },
            { event: 'note' },
            { event: 'bot', bot: 'kivbot', token: 'kept' },
            { event: 'code', code: 'ABC', link: 'https://t.me/kivbot?start=ABC' },
            { event: 'waiting' },
        ]);
        expect(state).toEqual({
            ...initialPairing,
            notes: ['hello', ''],
            bot: 'kivbot',
            token: 'kept',
            code: { code: 'ABC', link: 'https://t.me/kivbot?start=ABC', expires_at: null },
            waiting: 'hub',
        });
        expect(reducePairing(state, { event: 'paired', name: 'Ada', hub: true })).toMatchObject({
            waiting: null,
            paired: { name: 'Ada', dropped: 0, hub: true },
        });
        const failed = reducePairing(state, { event: 'error', reason: 'token_refused' });
        expect(failed).toMatchObject({ waiting: null, error: { reason: 'token_refused', message: '' } });
        expect(tokenProblem(failed)).toBe(true);
        expect(tokenProblem(reducePairing(state, { event: 'error' }))).toBe(false);
    });

    it('keeps an earlier bot when a code names none, and drops an unknown token word', () => {
        const state = fold(reducePairing, initialPairing, [
            { event: 'bot', bot: 'first', token: 'stolen' },
            { event: 'code', code: 'X', bot: 5 },
        ]);
        expect(state.bot).toBe('first');
        expect(state.token).toBeNull();
        expect(reducePairing(state, { event: 'code', bot: 'second' }).bot).toBe('second');
    });
});

describe('reduceSpine', () => {
    it('reads the deploy events by their type', () => {
        const state = fold(reduceSpine, initialSpine, [
            { type: 'progress', key: 'build', text: 'Building' },
            { type: 'progress' },
            { event: 'stderr', line: 'npm warn' },
            { event: 'text', line: '' },
            { event: 'text' },
            { type: 'need_token', link: 'https://dash', permissions: ['Workers: Edit', { zone: 'read' }] },
            { type: 'choose_account', accounts: [{ id: 'a1', name: 'Me' }, 'x'] },
            { type: 'error' },
        ]);
        expect(state).toEqual({
            progress: [
                { key: 'build', text: 'Building' },
                { key: '', text: '' },
                { key: 'log', text: 'npm warn' },
            ],
            needToken: { link: 'https://dash', permissions: ['Workers: Edit', '{"zone":"read"}'], message: '' },
            accounts: [{ id: 'a1', name: 'Me' }],
            message: null,
            error: '',
            done: null,
        });
        expect(
            reduceSpine(state, { type: 'done', url: 'https://spine', account_id: 'a1', healthy: true }).done,
        ).toEqual({
            url: 'https://spine',
            accountId: 'a1',
            tokenCreated: false,
            healthy: true,
        });
    });
});

describe('endText and checkMark', () => {
    const t = translatorFor('en');
    const outcome = (
        fields: Partial<{ code: number | null; signal: number | null; timed_out: boolean; cancelled: boolean }>,
    ) => ({
        code: null,
        signal: null,
        timed_out: false,
        cancelled: false,
        ...fields,
    });

    it.each([
        [null, undefined],
        [outcome({ code: 0 }), undefined],
        [outcome({ code: 0, cancelled: true }), 'Cancelled.'],
        [outcome({ code: 130, timed_out: true }), 'It took too long and was stopped.'],
        [outcome({ code: 3 }), 'It ended with exit code 3.'],
        [outcome({ signal: 9 }), 'It ended with exit code 9.'],
        [outcome({}), 'It ended with exit code ?.'],
    ])('%j ends with %j', (ended, text) => {
        expect(endText(t, ended)).toBe(text);
    });

    it.each([
        ['ok', '✓'],
        ['fail', '✗'],
        ['warn', '!'],
        ['skip', '·'],
        [undefined, '·'],
    ])('%s is marked %s', (status, mark) => {
        expect(checkMark(status)).toBe(mark);
    });
});

describe('runStream and the command wrapper', () => {
    let fake: FakeNative;
    afterEach(() => fake?.uninstall());

    const channelOf = (args: Record<string, unknown>, key: string) =>
        (args[key] as { __kiv_channel: number }).__kiv_channel;

    it('hands every event on and resolves with the outcome of "ended", not with the reply', async () => {
        fake = installFakeNative({
            wizard_run: (args) => {
                const id = channelOf(args, 'events');
                fake.push({ kind: 'channel', id, json: { event: 'text', line: 'one' } });
                fake.push({ kind: 'channel', id, json: { event: 'progress', step: 's' } });
                fake.push({
                    kind: 'channel',
                    id,
                    json: { cancelled: true, code: 130, event: 'ended', signal: null, timed_out: false },
                });
                return { code: 0, signal: null, timed_out: false, cancelled: false };
            },
        });
        const events: unknown[] = [];
        const outcome = await runStep({ kind: 'run', target: 'doctor' }, null, 'tr', (e) => events.push(e));
        expect(outcome).toEqual({ code: 130, signal: null, timed_out: false, cancelled: true });
        expect(events).toEqual([
            { event: 'text', line: 'one' },
            { event: 'progress', step: 's' },
        ]);
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            spec: { kind: 'run', target: 'doctor' },
            input: null,
            lang: 'tr',
        });
    });

    it('ends only on the runner\'s own end, not on anything else that says "ended"', async () => {
        const forged: unknown[] = [
            { event: 'ended', code: 0 },
            { event: 'ended', code: 0, signal: null, timed_out: false, cancelled: false, extra: 1 },
            { event: 'ended', code: '0', signal: null, timed_out: false, cancelled: false },
            { event: 'ended', code: 0, signal: null, timed_out: 0, cancelled: false },
        ];
        fake = installFakeNative({
            wizard_run: (args) => {
                const id = channelOf(args, 'events');
                for (const json of forged) {
                    fake.push({ kind: 'channel', id, json });
                }
                fake.push({ kind: 'channel', id, json: { event: 'text', line: 'still running' } });
                fake.push({
                    kind: 'channel',
                    id,
                    json: { cancelled: false, code: 3, event: 'ended', signal: null, timed_out: false },
                });
                return { code: 3, signal: null, timed_out: false, cancelled: false };
            },
        });
        const events: unknown[] = [];
        const outcome = await runStep({ kind: 'run', target: 'doctor' }, null, 'en', (e) => events.push(e));
        expect(outcome).toEqual({ code: 3, signal: null, timed_out: false, cancelled: false });
        expect(events).toEqual([...forged, { event: 'text', line: 'still running' }]);
    });

    it('rejects with the refusal and waits for nothing', async () => {
        fake = installFakeNative({});
        fake.handlers.wizard_install = () => {
            throw 'Another step is still running.';
        };
        await expect(runStream((events) => wizardInstall('uv', events), () => {})).rejects.toBe(
            'Another step is still running.',
        );
    });

    it('starts the wizard terminal with its two channels', async () => {
        const output: number[][] = [];
        const exits: unknown[] = [];
        fake = installFakeNative({
            wizard_pty_start: (args) => {
                fake.push({ kind: 'channel', id: channelOf(args, 'output'), bytes: btoa('hi') });
                fake.push({
                    kind: 'channel',
                    id: channelOf(args, 'exit'),
                    json: { success: false, code: 3, signal: null },
                });
                return null;
            },
        });
        await wizardPtyStart(
            ['guard', 'setup'],
            'en',
            80,
            24,
            (bytes) => output.push([...bytes]),
            (exit) => exits.push(exit),
        );
        expect(output).toEqual([[104, 105]]);
        expect(exits).toEqual([{ success: false, code: 3, signal: null }]);
        expect(fake.argsOf('wizard_pty_start')[0]).toMatchObject({
            command: ['guard', 'setup'],
            lang: 'en',
            cols: 80,
            rows: 24,
        });
    });
});
