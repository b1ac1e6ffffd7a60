import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import type { PtyExit, TerminalViewProps } from '../terminal/TerminalView';
import { deferred, installFakeNative, Reject, type FakeNative } from '../test/fakeNative';
import { end, FOUND, goTo, makeStatus, OK, rail, send, sendNow } from './testing';
import WizardView from './Wizard';

// The terminal view is the chat windows' own; here it only records how the
// panel drives it and lets a test end the session.
const terminals: TerminalViewProps[] = [];
vi.mock('../terminal/TerminalView', () => ({
    default: (props: TerminalViewProps) => {
        terminals.push(props);
        return <div className={props.className} data-testid="terminal" />;
    },
}));

let fake: FakeNative;

beforeEach(() => {
    terminals.length = 0;
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
});

afterEach(() => {
    cleanup();
    fake?.uninstall();
});

const step = (id: string, fields: Record<string, unknown> = {}) => ({
    id,
    label: id.toUpperCase(),
    optional: false,
    inputs: [],
    ...fields,
});

function feature(id: string, steps: unknown[], fields: Record<string, unknown> = {}) {
    return {
        id,
        label: `Feature ${id}`,
        description: `${id} things`,
        available: true,
        state: 'available',
        default: true,
        steps,
        ...fields,
    };
}

function start(features: unknown[], handlers: FakeNative['handlers'] = {}) {
    fake = installFakeNative({
        wizard_discover: () => FOUND,
        wizard_status: () => makeStatus({ features }),
        wizard_cancel: () => null,
        ...handlers,
    });
    return render(<WizardView />);
}

/** Opens the features step once (which makes the default choice) and then the feature steps. */
async function openSetup() {
    await goTo(/Features/);
    await screen.findByRole('heading', { name: 'Features' });
    await waitFor(() => expect(screen.queryByText('Loading…')).toBeNull());
    await goTo(/Feature steps/);
    await screen.findByRole('heading', { name: 'Feature steps' });
}

const card = (label: string) => within(screen.getByRole('region', { name: label }));
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('the feature steps', () => {
    it('records the app and a feature without steps as on at once, and says when nothing is chosen', async () => {
        start([feature('app', []), feature('plain', [])]);
        await openSetup();
        await waitFor(() => expect(card('Feature app').getByText('on')).toBeTruthy());
        expect(card('Feature app').getByText('Nothing to set up: you are using it right now.')).toBeTruthy();
        expect(card('Feature plain').getByText('plain things')).toBeTruthy();
        await act(async () => button('Next').click());
        expect(rail().getByRole('button', { name: /Feature steps/ }).textContent).toContain('done');
        cleanup();
        fake.uninstall();

        start([feature('plain', [], { default: false })]);
        await openSetup();
        expect(screen.getByText('None of the features you chose needs setting up here.')).toBeTruthy();
    });

    it('runs the picked steps with their inputs, and empties secrets as soon as the run starts', async () => {
        const guard = feature('guard', [
            step('ssh', { inputs: [{ name: 'user', label: 'User', default: 'me' }] }),
            step('token', {
                optional: true,
                inputs: [
                    { name: 'token', label: 'Token', secret: true },
                    { name: 'user', label: 'User 2' },
                ],
            }),
        ]);
        start([guard], {
            wizard_run: (args) => {
                send(
                    fake,
                    args,
                    { event: 'progress', step: 'ssh', label: 'Remote login', status: 'done', detail: 'enabled' },
                    { event: 'done', ok: true, results: [{ step: 'ssh', status: 'done' }] },
                );
                return end(fake, args);
            },
        });
        await openSetup();
        const run = card('Feature guard');
        const optional = run.getByRole('checkbox', { name: /TOKEN/ }) as HTMLInputElement;
        expect(optional.checked).toBe(false);
        expect(run.getByText('· optional')).toBeTruthy();
        expect(run.queryByLabelText('Token')).toBeNull();
        await act(async () => optional.click());
        const token = run.getByLabelText('Token') as HTMLInputElement;
        expect(token.type).toBe('password');
        fireEvent.change(token, { target: { value: ' t0ken ' } });
        fireEvent.change(run.getByLabelText('User'), { target: { value: '   ' } });
        await act(async () => button('Set up').click());
        await waitFor(() => expect(card('Feature guard').getByText('on')).toBeTruthy());
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            spec: { kind: 'run', target: 'guard' },
            input: { steps: ['ssh', 'token'], inputs: { token: ' t0ken ' } },
            lang: 'en',
        });
        expect(card('Feature guard').getByText('Remote login')).toBeTruthy();
        expect(card('Feature guard').getByText('done')).toBeTruthy();
        await act(async () => button('Run again').click());
        await waitFor(() => expect(fake.argsOf('wizard_run')).toHaveLength(2));
        expect(fake.argsOf('wizard_run')[1]).toMatchObject({ input: { steps: ['ssh', 'token'], inputs: {} } });
    });

    it('continues after an action: the step is checked first, and skipping a later one makes the outcome partial', async () => {
        const calls: Array<Record<string, unknown>> = [];
        start([feature('remote', [step('a'), step('b'), step('c')])], {
            wizard_run: (args) => {
                calls.push(args);
                const steps = (args.input as { steps: string[] }).steps;
                if (calls.length === 1) {
                    send(
                        fake,
                        args,
                        { event: 'progress', step: 'a', status: 'done' },
                        {
                            event: 'needs_ui',
                            feature: 'remote',
                            step: 'b',
                            label: 'Turn on Remote Login',
                            summary: 'Needed for the phone.',
                            action: {
                                text: 'Open Sharing.',
                                command: ['sudo', 'systemsetup', '-setremotelogin', 'on'],
                                sudo: true,
                                changes: ['sshd'],
                                url: 'x-apple.systempreferences:sharing',
                            },
                        },
                        {
                            event: 'done',
                            ok: true,
                            results: [
                                { step: 'a', status: 'done' },
                                { step: 'b', status: 'needs_ui' },
                            ],
                            pending: ['b', 'c'],
                        },
                    );
                } else if (calls.length === 2) {
                    expect(steps).toEqual(['b', 'c']);
                    send(
                        fake,
                        args,
                        { event: 'progress', step: 'b', status: 'done' },
                        {
                            event: 'needs_ui',
                            feature: 'remote',
                            step: 'c',
                            label: 'Keys',
                            action: { text: 'Add a key.' },
                        },
                        { event: 'done', ok: true, results: [{ step: 'b', status: 'done' }], pending: ['c'] },
                    );
                } else {
                    expect(steps).toEqual([]);
                    send(fake, args, { event: 'done', ok: true, results: [] });
                }
                return end(fake, args);
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        await screen.findByRole('heading', { name: 'Turn on Remote Login' });
        expect(screen.getByText('Needed for the phone.')).toBeTruthy();
        expect(screen.getByText('sudo systemsetup -setremotelogin on')).toBeTruthy();
        expect(screen.getByText('It asks for your administrator password.')).toBeTruthy();
        expect(screen.getByText('sshd')).toBeTruthy();
        expect(screen.queryByRole('button', { name: 'Run again' })).toBeNull();
        expect(screen.queryByText('partly set up')).toBeNull();
        await act(async () => button('Done, check it').click());
        await screen.findByRole('heading', { name: 'Keys' });
        await act(async () => button('Skip this step').click());
        await waitFor(() => expect(card('Feature remote').getByText('partly set up')).toBeTruthy());
        expect(calls).toHaveLength(3);
    });

    it('shows the checked step as checking while the pending steps run', async () => {
        const second = deferred<unknown>();
        let held: Record<string, unknown> = {};
        start([feature('remote', [step('a'), step('b')])], {
            wizard_run: (args) => {
                if (fake.argsOf('wizard_run').length === 1) {
                    send(
                        fake,
                        args,
                        { event: 'needs_ui', feature: 'remote', step: 'a', label: 'Do A', action: { text: 'Do it.' } },
                        { event: 'done', ok: true, results: [], pending: ['a', 'b'] },
                    );
                    return end(fake, args);
                }
                held = args;
                return second.promise;
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        await act(async () => (await screen.findByRole('button', { name: 'Done, check it' })).click());
        await waitFor(() => expect(card('Feature remote').getByText('checking')).toBeTruthy());
        expect(screen.queryByRole('heading', { name: 'Do A' })).toBeNull();
        await sendNow(
            fake,
            held,
            { event: 'done', ok: true, results: [{ status: 'done' }, { status: 'failed' }] },
            { ...OK, event: 'ended' },
        );
        await waitFor(() => expect(card('Feature remote').getByText('failed')).toBeTruthy());
        await act(async () => second.resolve(OK));
        await act(async () => button('Next').click());
        expect(rail().getByRole('button', { name: /Feature steps/ }).textContent).toContain('needs a look');
    });

    it('fails the feature when the run is refused, or ends without done', async () => {
        start([feature('one', [step('a')]), feature('two', [step('a')])], {
            wizard_run: (args) => {
                if ((args.spec as { target: string }).target === 'one') {
                    return new Reject('Another step is still running.');
                }
                return end(fake, args, { ...OK, code: 2 });
            },
        });
        await openSetup();
        await act(async () => card('Feature one').getByRole('button', { name: 'Set up' }).click());
        await waitFor(() => expect(card('Feature one').getByText('failed')).toBeTruthy());
        expect(card('Feature one').getByRole('alert').textContent).toBe('Another step is still running.');
        await act(async () => card('Feature two').getByRole('button', { name: 'Set up' }).click());
        await waitFor(() => expect(card('Feature two').getByText('failed')).toBeTruthy());
        expect(card('Feature two').getByRole('alert').textContent).toBe('It ended with exit code 2.');
        await act(async () => card('Feature two').getByRole('button', { name: 'Run again' }).click());
        await waitFor(() => expect(fake.argsOf('wizard_run')).toHaveLength(3));
    });

    it('lists the phone facts apart from the checks', async () => {
        start([feature('phone', [step('phone')])], {
            wizard_run: (args) => {
                send(
                    fake,
                    args,
                    { event: 'progress', step: 'phone', status: 'checking' },
                    {
                        event: 'check',
                        ok: true,
                        summary: 'Ready for Termius.',
                        checks: [
                            { id: 'host', status: 'ok', label: 'Host' },
                            { id: 'sshd', status: 'warn', name: 'Remote login', detail: 'slow' },
                        ],
                        values: {
                            host: 'mac.local',
                            ip: null,
                            user: 'me',
                            port: 22,
                            mosh: true,
                            startup: '',
                            keys: ['a', 'b'],
                        },
                    },
                    { event: 'done', ok: true, results: [{ status: 'done' }] },
                );
                return end(fake, args);
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        await screen.findByText('Ready for Termius.');
        expect(screen.getByText('Remote login').parentElement?.textContent).toBe('! Remote login slow');
        const facts = within(
            screen.getByRole('heading', { name: 'For the terminal app on your phone' }).parentElement!,
        );
        expect(facts.getAllByRole('term').map((term) => term.textContent)).toEqual([
            'Host',
            'User',
            'Port',
            'mosh',
            'Keys',
        ]);
        expect(facts.getAllByRole('definition').map((value) => value.textContent)).toEqual([
            'mac.local',
            'me',
            '22',
            '✓',
            'a, b',
        ]);
        expect(screen.getAllByText('Host')).toHaveLength(1);
    });
});

describe('the needs-ui panels', () => {
    function needsUi(command: string[], label = 'Run it') {
        return (args: Record<string, unknown>) => {
            if (fake.argsOf('wizard_run').length === 1) {
                send(
                    fake,
                    args,
                    { event: 'needs_ui', feature: 'f', step: 's', label, command },
                    { event: 'done', ok: true, results: [], pending: ['s'] },
                );
            } else {
                send(fake, args, { event: 'done', ok: true, results: [{ status: 'done' }] });
            }
            return end(fake, args);
        };
    }

    it('runs a terminal step in attempts: busy while it runs, Try again after a failure, Continue after success', async () => {
        start([feature('f', [step('s')])], { wizard_run: needsUi(['guard', 'setup'], 'Guard') });
        await openSetup();
        await act(async () => button('Set up').click());
        await screen.findByText(/asks for your administrator password in the terminal below/);
        expect(screen.getByText('kiv guard setup')).toBeTruthy();
        await act(async () => button('Start').click());
        await screen.findByTestId('terminal');
        const first = terminals[terminals.length - 1];
        expect(first).toMatchObject({ once: true, className: 'wizard-terminal' });
        expect(screen.getByText('A step is running. Wait for it, or cancel it.')).toBeTruthy();
        expect(screen.queryByRole('button', { name: 'Skip this step' })).toBeNull();

        const failed: PtyExit = { success: false, code: 3, signal: null };
        expect(first.exitNotice?.(failed)).toBe('It did not finish (exit code 3).');
        expect(first.exitNotice?.({ success: false, code: null, signal: 'SIGKILL' })).toBe(
            'It did not finish (exit code SIGKILL).',
        );
        expect(first.exitNotice?.({ success: true, code: 0, signal: null })).toBe('Finished.');
        await act(async () => first.onExit?.(failed));
        expect(screen.queryByText('A step is running. Wait for it, or cancel it.')).toBeNull();
        const count = terminals.length;
        await act(async () => button('Try again').click());
        await waitFor(() => expect(terminals.length).toBeGreaterThan(count));
        const second = terminals[terminals.length - 1];
        expect(second).not.toBe(first);

        // The back end it drives is the wizard's terminal.
        fake.handlers.wizard_pty_start = () => null;
        await act(async () => {
            await second.pty!.start(
                100,
                30,
                () => {},
                () => {},
            );
        });
        expect(fake.argsOf('wizard_pty_start')[0]).toMatchObject({
            command: ['guard', 'setup'],
            lang: 'en',
            cols: 100,
            rows: 30,
        });

        await act(async () => second.onExit?.({ success: true, code: 0, signal: null }));
        await act(async () => button('Continue').click());
        await waitFor(() => expect(card('Feature f').getByText('on')).toBeTruthy());
        expect(fake.argsOf('wizard_run')[1]).toMatchObject({ input: { steps: ['s'] } });
    });

    it('pairs Telegram: a trimmed token or null, the code, the pairing, and the form again after an error', async () => {
        let pairings = 0;
        start([feature('f', [step('s')])], {
            wizard_run: (args) => {
                const spec = args.spec as { kind: string };
                if (spec.kind !== 'telegram_pair') {
                    return needsUi(['telegram', 'pair'])(args);
                }
                pairings += 1;
                if (pairings === 1) {
                    send(
                        fake,
                        args,
                        { event: 'note', message: 'Checking the token.' },
                        { event: 'bot', bot: 'kivbot', token: 'written' },
                        { event: 'error', reason: 'token_invalid', message: 'Telegram refused the token.' },
                    );
                    return end(fake, args, { ...OK, code: 1 });
                }
                send(
                    fake,
                    args,
                    { event: 'code', bot: 'kivbot', code: 'K7Q2', link: 'https://t.me/kivbot?start=K7Q2' },
                    { event: 'waiting', via: 'hub' },
                );
                return new Promise((resolve) => {
                    setTimeout(() => {
                        send(fake, args, { event: 'paired', name: 'Ada', hub: true });
                        resolve(end(fake, args));
                    }, 0);
                });
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        const field = (await screen.findByLabelText('Bot token')) as HTMLInputElement;
        expect(field.type).toBe('password');
        fireEvent.change(field, { target: { value: '  123:abc  ' } });
        await act(async () => button('Pair').click());
        await screen.findByText('Telegram refused the token.');
        expect((screen.getByLabelText('Bot token') as HTMLInputElement).value).toBe('');
        expect(screen.getByText('Checking the token.')).toBeTruthy();
        expect(screen.getByText('● Bot @kivbot')).toBeTruthy();
        expect(fake.argsOf('wizard_run')[1]).toMatchObject({
            spec: { kind: 'telegram_pair' },
            input: { token: '123:abc' },
        });

        await act(async () => button('Pair').click());
        expect(fake.argsOf('wizard_run')[2]).toMatchObject({ input: { token: null } });
        await screen.findByText('● Paired with Ada.');
        expect(screen.queryByText('Checking the token.')).toBeNull();
        expect(screen.queryByLabelText('Bot token')).toBeNull();
        await act(async () => button('Continue').click());
        await waitFor(() => expect(card('Feature f').getByText('on')).toBeTruthy());
    });

    it('shows the pairing code while it waits', async () => {
        const waiting = deferred<unknown>();
        start([feature('f', [step('s')])], {
            wizard_run: (args) => {
                if ((args.spec as { kind: string }).kind !== 'telegram_pair') {
                    return needsUi(['telegram', 'pair'])(args);
                }
                send(
                    fake,
                    args,
                    { event: 'code', code: 'K7Q2', link: 'https://t.me/kivbot?start=K7Q2' },
                    { event: 'waiting' },
                );
                return waiting.promise;
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        await act(async () => (await screen.findByRole('button', { name: 'Pair' })).click());
        await screen.findByText('/start K7Q2');
        expect(screen.getByText('◌ Waiting for your message…')).toBeTruthy();
        expect(screen.getByRole('button', { name: 'Open the bot in Telegram ↗' })).toBeTruthy();
        expect(screen.queryByLabelText('Bot token')).toBeNull();
    });

    it('deploys the spine: the last 8 progress lines, the token it asks for, the account, and the result', async () => {
        let deploys = 0;
        start([feature('f', [step('s')])], {
            wizard_run: (args) => {
                const spec = args.spec as { kind: string; dir?: string };
                if (spec.kind !== 'spine_deploy') {
                    return needsUi(['net', 'spine', 'deploy', '/Users/me/spine'])(args);
                }
                deploys += 1;
                if (deploys === 1) {
                    const lines = Array.from({ length: 10 }, (_, i) => ({
                        type: 'progress',
                        key: 'p',
                        text: `line ${i + 1}`,
                    }));
                    send(fake, args, ...lines, {
                        type: 'need_token',
                        link: 'https://dash.cloudflare.com/profile/api-tokens',
                        permissions: ['Workers Scripts: Edit'],
                    });
                    return end(fake, args, { ...OK, code: 3 });
                }
                if (deploys === 2) {
                    send(fake, args, {
                        type: 'choose_account',
                        accounts: [
                            { id: 'a1', name: 'Home' },
                            { id: 'a2', name: 'Work' },
                        ],
                        message: 'Which account?',
                    });
                    return end(fake, args, { ...OK, code: 3 });
                }
                send(fake, args, { type: 'done', url: 'https://spine.example.workers.dev', healthy: false });
                return end(fake, args);
            },
        });
        await openSetup();
        await act(async () => button('Set up').click());
        expect(await screen.findByText('/Users/me/spine')).toBeTruthy();
        await act(async () => button('Deploy').click());
        await screen.findByText('Workers Scripts: Edit');
        expect(fake.argsOf('wizard_run')[1]).toMatchObject({
            spec: { kind: 'spine_deploy', dir: '/Users/me/spine' },
            input: {},
        });
        expect(screen.queryByText('line 2')).toBeNull();
        expect(screen.getByText('line 3')).toBeTruthy();
        expect(screen.getByText('line 10')).toBeTruthy();
        expect(screen.queryByText('It ended with exit code 3.')).toBeNull();
        expect(button('Continue').disabled).toBe(true);
        fireEvent.change(screen.getByLabelText('API token'), { target: { value: ' cf-token ' } });
        await act(async () => button('Continue').click());
        expect(fake.argsOf('wizard_run')[2]).toMatchObject({ input: { token: 'cf-token' } });

        await screen.findByText('Which account?');
        expect(button('Continue').disabled).toBe(true);
        await act(async () => screen.getByRole('radio', { name: 'Work' }).click());
        await act(async () => button('Continue').click());
        expect(fake.argsOf('wizard_run')[3]).toMatchObject({ input: { account_id: 'a2' } });

        await screen.findByText('● Your spine runs at https://spine.example.workers.dev.');
        expect(screen.getByText('It does not pass its health check yet; give it a minute.')).toBeTruthy();
        await act(async () => button('Continue').click());
        await waitFor(() => expect(card('Feature f').getByText('on')).toBeTruthy());
    });

    it('turns on the hub and the login item for the autostart feature, and shows a refusal', async () => {
        start([feature('autostart', [])], {
            set_run_hub: () => ({ snapshot: {}, message: 'The hub runs elsewhere; it is left alone.' }),
            set_launch_at_login: () => new Reject('Launch at login needs kiv.app installed in /Applications.'),
        });
        await openSetup();
        await act(async () => button('Start the hub and open kiv at login').click());
        await screen.findByText('Launch at login needs kiv.app installed in /Applications.');
        expect(card('Feature autostart').queryByText('on')).toBeNull();
        fake.handlers.set_launch_at_login = () => ({});
        await act(async () => button('Start the hub and open kiv at login').click());
        await screen.findByText('The hub runs elsewhere; it is left alone.');
        expect(card('Feature autostart').getByText('● The hub runs, and kiv opens when you log in.')).toBeTruthy();
        expect(fake.argsOf('set_run_hub')).toEqual([{ on: true }, { on: true }]);
        expect(fake.argsOf('set_launch_at_login')).toEqual([{ enabled: true }, { enabled: true }]);
    });
});
