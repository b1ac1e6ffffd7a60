import { Profiler, StrictMode } from 'react';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { DOWNLOAD_HOST } from '../format';
import type { Snapshot } from '../snapshot';
import { deferred, installFakeNative, makeSnapshot, Reject, type FakeNative } from '../test/fakeNative';
import App from './App';

let fake: FakeNative;

afterEach(() => {
    cleanup();
    fake?.uninstall();
});

function start(snapshot: Snapshot | Reject = makeSnapshot(), handlers: FakeNative['handlers'] = {}) {
    fake = installFakeNative({
        snapshot: () => snapshot,
        log_tail: () => ['first line', 'second line'],
        ...handlers,
    });
    return render(<App />);
}

const section = (name: string) => screen.getByRole('region', { name });

async function ready() {
    await screen.findByRole('heading', { name: 'kiv' });
}

describe('the settings window', () => {
    it('shows Loading… and then the failure of the first snapshot, until an event brings one', async () => {
        start(new Reject('the core is not ready'));
        expect(screen.getByText('Loading…')).toBeTruthy();
        await screen.findByText('the core is not ready');
        await waitFor(() => expect(fake.listenerCount('kiv-app://snapshot')).toBe(1));
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ version: '0.5.1' })));
        await screen.findByText('The system tray, the hub and chat windows · v0.5.1');
    });

    it('shows the header, the hub lines, the files and the last 30 log lines', async () => {
        const many = Array.from({ length: 45 }, (_, i) => `line ${i + 1}`);
        start(makeSnapshot(), { log_tail: () => many });
        await ready();
        expect(screen.getByText('The system tray, the hub and chat windows · v0.5.0')).toBeTruthy();
        const hub = section('Hub');
        const status = within(hub).getByText('● Hub: up 2 min · pid 4242');
        expect(status.className).toBe('status ok');
        expect(within(hub).getByText('Telegram: polling as kivbot')).toBeTruthy();
        expect(within(hub).getByText('Last crash: none')).toBeTruthy();
        expect(screen.getByText('Settings: /home/me/.local/share/com.kiv.app/settings.json')).toBeTruthy();
        expect(screen.getByText('Log: /home/me/.local/share/com.kiv.app/logs/app.log')).toBeTruthy();
        await waitFor(() =>
            expect(screen.getByLabelText('App log lines').textContent).toBe(many.slice(15).join('\n')),
        );
        expect(fake.argsOf('log_tail')[0]).toEqual({ lines: 30 });
        expect(screen.getByText(/⌘N|Ctrl\+Shift\+N/).textContent).toContain(
            'Ctrl+Shift+N opens one from anywhere in kiv; closing it quits its TUI.',
        );
    });

    it('shows (empty) for an empty log and reads the tail again on every snapshot event', async () => {
        start(makeSnapshot(), { log_tail: () => [] });
        await ready();
        await waitFor(() => expect(screen.getByLabelText('App log lines').textContent).toBe('(empty)'));
        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        const before = fake.argsOf('log_tail').length;
        fake.handlers.log_tail = () => ['new'];
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ hub: { state: 'off', lines: ['Hub: off', 'x', 'y'] } })));
        await screen.findByText('○ Hub: off');
        await waitFor(() => expect(screen.getByLabelText('App log lines').textContent).toBe('new'));
        expect(fake.argsOf('log_tail').length).toBe(before + 1);
    });

    it('follows the snapshot event once under strict mode and drops it on unmount', async () => {
        fake = installFakeNative({ snapshot: () => makeSnapshot(), log_tail: () => [] });
        const view = render(
            <StrictMode>
                <App />
            </StrictMode>,
        );
        await ready();
        await waitFor(() => expect(fake.listenerCount('kiv-app://snapshot')).toBe(1));
        view.unmount();
        await waitFor(() => expect(fake.listenerCount()).toBe(0));
    });

    it('drops a subscription that resolves only after the view is gone', async () => {
        fake = installFakeNative({ snapshot: () => makeSnapshot(), log_tail: () => [] });
        const hold = fake.holdListens();
        const view = render(<App />);
        await ready();
        view.unmount();
        hold.release();
        await waitFor(() => expect(fake.argsOf('plugin:event|unlisten')).toHaveLength(1));
        expect(fake.listenerCount()).toBe(0);
    });
});

describe('the hub section', () => {
    it('switches the hub and shows the message or the failure', async () => {
        const off = makeSnapshot({ hub: { switch_on: false, state: 'off' } });
        start(off, {
            set_run_hub: (args) => ({
                snapshot: makeSnapshot({ hub: { switch_on: args.on as boolean } }),
                message: 'A hub started outside the app is left running.',
            }),
        });
        await ready();
        const box = screen.getByRole('checkbox', { name: 'Run the hub' }) as HTMLInputElement;
        expect(box.checked).toBe(false);
        fireEvent.click(box);
        await screen.findByText('A hub started outside the app is left running.');
        expect(fake.argsOf('set_run_hub')).toEqual([{ on: true }]);
        expect(box.checked).toBe(true);
        expect(screen.getByText('A hub started outside the app is left running.').className).toBe('banner');

        fake.handlers.set_run_hub = () => new Reject('settings.json could not be saved');
        fireEvent.click(box);
        const failure = await screen.findByText('settings.json could not be saved');
        expect(failure.className).toBe('banner error');
    });

    it('locks the guard and reports the outcome', async () => {
        const guarded = makeSnapshot({
            hub: {
                guard: { state: 'unlocked', enrolled: true, available: true, reason: null },
                guard_menu: { line: 'Guard: unlocked', lock_now: true, grant_camera: false },
            },
        });
        start(guarded, { lock_guard: () => guarded });
        await ready();
        expect(screen.getByText('● Guard: unlocked').className).toBe('status ok');
        fireEvent.click(screen.getByRole('button', { name: 'Lock now' }));
        expect((await screen.findByText('kiv is locked.')).className).toBe('banner');

        fake.handlers.lock_guard = () => new Reject('the hub did not answer');
        fireEvent.click(screen.getByRole('button', { name: 'Lock now' }));
        await screen.findByText('kiv may not be locked: the hub did not answer');
    });

    it('shows the camera advice and hides the guard block without a guard menu line', async () => {
        start(
            makeSnapshot({
                hub: {
                    guard: { state: 'unavailable', enrolled: true, available: false, reason: 'camera_denied' },
                    guard_menu: { line: 'Guard: unavailable (camera denied)', lock_now: true, grant_camera: true },
                },
            }),
            { open_camera_settings: () => null },
        );
        await ready();
        expect(screen.getByText('◆ Guard: unavailable (camera denied)').className).toBe('status attention');
        expect(screen.getByText(/cannot use the camera/).textContent).toBe(
            'The hub kiv runs cannot use the camera. On Linux your user account needs access to the camera device (/dev/video*), usually through the video group.',
        );
        fireEvent.click(screen.getByRole('button', { name: 'Grant camera access…' }));
        await waitFor(() => expect(fake.commands()).toContain('open_camera_settings'));
        cleanup();

        start(
            makeSnapshot({
                hub: {
                    guard: { state: 'locked', enrolled: true, available: true, reason: null },
                    guard_menu: { line: null, lock_now: true, grant_camera: true },
                },
            }),
        );
        await ready();
        expect(screen.queryByRole('button', { name: 'Lock now' })).toBeNull();
        expect(screen.queryByRole('button', { name: 'Grant camera access…' })).toBeNull();
    });

    it('disables the switch and opens the form while the hub is not set up', async () => {
        start(
            makeSnapshot({
                hub: { state: 'not_configured', switch_on: false, command: null, control_url: null, hub_log: null },
            }),
        );
        await ready();
        expect((screen.getByRole('checkbox', { name: 'Run the hub' }) as HTMLInputElement).disabled).toBe(true);
        const details = screen.getByText('How kiv starts the hub').closest('details')!;
        expect(details.open).toBe(true);
        expect(screen.getByText('(not set up)')).toBeTruthy();
        expect(screen.getAllByText('–')).toHaveLength(2);

        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot()));
        await waitFor(() => expect(details.open).toBe(false));
    });

    it('adds the clean-exit sentence only for a hub that stopped cleanly while meant to run', async () => {
        const sentence = /The hub exited cleanly, so the switch is off for now/;
        start(makeSnapshot({ hub: { run_at_start: true, switch_on: false, state: 'stopped' } }));
        await ready();
        expect(screen.getByText(sentence)).toBeTruthy();
        cleanup();
        start(makeSnapshot({ hub: { run_at_start: false, switch_on: false, state: 'stopped' } }));
        await ready();
        expect(screen.queryByText(sentence)).toBeNull();
    });

    it('shows form errors in one note, port error first, and sends nothing', async () => {
        start(makeSnapshot(), { save_hub_settings: () => makeSnapshot() });
        await ready();
        fireEvent.change(screen.getByLabelText(/^Control port/), { target: { value: '0' } });
        fireEvent.change(screen.getByLabelText(/^More environment/), { target: { value: 'OK=1\n1X=2' } });
        fireEvent.click(screen.getByRole('button', { name: 'Save' }));
        const note = await screen.findByText(/Control port must be/);
        expect(note.textContent).toBe(
            'Control port must be a number from 1 to 65535, not "0".\nEnvironment line 2 is not KEY=value: "1X=2".',
        );
        expect(note.className).toBe('banner error');
        expect(fake.commands()).not.toContain('save_hub_settings');
        expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
    });

    it('saves the parsed settings and ends editing, also when applying them fails', async () => {
        const saved = makeSnapshot({ hub: { settings: { port: 7999, env: { A: 'b' } } } });
        start(makeSnapshot(), { save_hub_settings: () => saved });
        await ready();
        const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
        expect(save.disabled).toBe(true);
        expect(screen.queryByRole('button', { name: 'Discard' })).toBeNull();

        fireEvent.change(screen.getByLabelText(/^Control port/), { target: { value: ' 7999 ' } });
        fireEvent.change(screen.getByLabelText(/^More environment/), { target: { value: 'A = b' } });
        expect(save.disabled).toBe(false);
        fireEvent.click(save);
        await screen.findByText('Saved. They apply the next time kiv starts the hub.');
        expect(fake.argsOf('save_hub_settings')).toEqual([
            {
                hub: {
                    python: '/home/me/kiv/.venv/bin/python',
                    kiv_home: '/home/me/kiv',
                    data_dir: null,
                    port: 7999,
                    path: null,
                    env: { A: 'b' },
                },
            },
        ]);
        expect(save.disabled).toBe(true);
        expect((screen.getByLabelText(/^Control port/) as HTMLInputElement).value).toBe('7999');
        expect((screen.getByLabelText(/^More environment/) as HTMLTextAreaElement).value).toBe('A=b');

        fake.handlers.save_hub_settings = () => new Reject('python not found: /nope');
        fireEvent.change(screen.getByLabelText(/^Python with kiv-core/), { target: { value: '/nope' } });
        fireEvent.click(save);
        const note = await screen.findByText('Saved, but: python not found: /nope');
        expect(note.className).toBe('banner error');
        expect(save.disabled).toBe(true);
        expect(screen.queryByRole('button', { name: 'Discard' })).toBeNull();
    });

    it('keeps typed values through snapshot events until Discard', async () => {
        start(makeSnapshot());
        await ready();
        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        const path = screen.getByLabelText('PATH for the hub (optional)') as HTMLInputElement;
        fireEvent.change(path, { target: { value: '/typed/bin' } });
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ hub: { settings: { path: '/from/event' } } })));
        await waitFor(() => expect(fake.argsOf('log_tail').length).toBeGreaterThan(1));
        expect(path.value).toBe('/typed/bin');

        fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
        expect(path.value).toBe('/from/event');
        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ hub: { settings: { path: '/later' } } })));
        await waitFor(() => expect(path.value).toBe('/later'));
    });

    it('fills python and the kiv home from a picked checkout and leaves the other fields alone', async () => {
        const picked = deferred<string | null>();
        start(makeSnapshot(), { 'plugin:dialog|open': () => picked.promise });
        await ready();
        fireEvent.change(screen.getByLabelText(/^KIV_DATA_DIR/), { target: { value: '/typed/data' } });
        fireEvent.click(screen.getByRole('button', { name: 'Use a kiv checkout…' }));
        await waitFor(() => expect(fake.argsOf('plugin:dialog|open')).toHaveLength(1));
        expect(fake.argsOf('plugin:dialog|open')[0]).toEqual({
            options: { directory: true, multiple: false, title: 'The kiv checkout' },
        });
        picked.resolve('/srv/checkout/');
        await waitFor(() =>
            expect((screen.getByLabelText(/^Python with kiv-core/) as HTMLInputElement).value).toBe(
                '/srv/checkout/.venv/bin/python',
            ),
        );
        expect((screen.getByLabelText(/^KIV_HOME/) as HTMLInputElement).value).toBe('/srv/checkout');
        expect((screen.getByLabelText(/^KIV_DATA_DIR/) as HTMLInputElement).value).toBe('/typed/data');
        expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
        expect(screen.getByRole('button', { name: 'Discard' })).toBeTruthy();
        expect(fake.commands()).not.toContain('save_hub_settings');
    });

    it('changes nothing when the folder picker is cancelled', async () => {
        start(makeSnapshot(), { 'plugin:dialog|open': () => null });
        await ready();
        fireEvent.click(screen.getByRole('button', { name: 'Use a kiv checkout…' }));
        await waitFor(() => expect(fake.argsOf('plugin:dialog|open')).toHaveLength(1));
        expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    });
});

describe('sleep, login, updates and actions', () => {
    it('selects the mode in force and marks the lid-closed mode unavailable on Linux', async () => {
        start(
            makeSnapshot({
                sleep: { wanted: 'keep_awake_lid_closed', effective: 'keep_awake_on_ac', lid_available: false },
            }),
        );
        await ready();
        const group = screen.getByRole('radiogroup', { name: 'Sleep mode' });
        const radios = within(group).getAllByRole('radio') as HTMLInputElement[];
        expect(radios.map((radio) => radio.checked)).toEqual([false, true, false]);
        expect(radios.map((radio) => radio.disabled)).toEqual([false, false, true]);
        expect(radios[2].closest('label')!.textContent).toContain(
            'Keep awake with the lid closed · not available on Linux',
        );
        // Nothing can be set up for it on Linux.
        expect(screen.queryByText(/sudoers|Set up the lid-closed mode/)).toBeNull();
    });

    it('runs actions through the runner: errors in the banner until the next action', async () => {
        start(makeSnapshot(), {
            set_sleep_mode: () => new Reject('sudo: a password is required'),
            set_launch_at_login: (args) =>
                makeSnapshot({ login: { status: args.enabled ? 'enabled' : 'not_registered' } }),
        });
        await ready();
        const logReads = () => fake.argsOf('log_tail').length;
        const before = logReads();
        fireEvent.click(screen.getByRole('radio', { name: /^Normal/ }));
        await screen.findByText('✗ sudo: a password is required');
        expect(fake.argsOf('set_sleep_mode')).toEqual([{ mode: 'normal' }]);
        await waitFor(() => expect(logReads()).toBe(before + 1));

        fireEvent.click(screen.getByRole('checkbox', { name: 'Open kiv when I log in' }));
        await screen.findByText('kiv opens when you log in (its entry is in the autostart folder, ~/.config/autostart).');
        expect(screen.queryByText('✗ sudo: a password is required')).toBeNull();
        expect(fake.argsOf('set_launch_at_login')).toEqual([{ enabled: true }]);
    });

    it('shows the login problem and the way to approve', async () => {
        start(makeSnapshot({ login: { status: 'requires_approval', problem: 'The login item was not allowed.' } }), {
            open_login_items: () => null,
        });
        await ready();
        expect(screen.getByText('✗ The login item was not allowed.')).toBeTruthy();
        expect((screen.getByRole('checkbox', { name: 'Open kiv when I log in' }) as HTMLInputElement).checked).toBe(
            true,
        );
        fireEvent.click(screen.getByRole('button', { name: 'Open Login Items settings' }));
        await waitFor(() => expect(fake.commands()).toContain('open_login_items'));
    });

    it('words the update sentence by build kind and switches daily checks', async () => {
        start(makeSnapshot(), { set_check_updates: (args) => makeSnapshot({ updates: { check: args.on as boolean } }) });
        await ready();
        expect(
            screen.getByText(
                `kiv asks ${DOWNLOAD_HOST} for its latest release a minute after it starts and then once a day, and offers a newer one; nothing is installed without your click.`,
            ),
        ).toBeTruthy();
        const box = screen.getByRole('checkbox', { name: 'Look for an update once a day' }) as HTMLInputElement;
        fireEvent.click(box);
        await waitFor(() => expect(box.checked).toBe(false));
        expect(fake.argsOf('set_check_updates')).toEqual([{ on: false }]);
        cleanup();

        // Without an updater key the build never looks: the sentence is the
        // one Check for Updates… answers there, and the daily check is off
        // and cannot be switched (the stored choice is left alone).
        start(makeSnapshot({ updates: { check: true, release_build: false } }));
        await ready();
        expect(
            screen.getByText(
                `This build of kiv cannot update itself: it has no updater key. Release builds from ${DOWNLOAD_HOST}/download have one; a build from the checkout is updated by building it again.`,
            ),
        ).toBeTruthy();
        const inert = screen.getByRole('checkbox', {
            name: 'Look for an update once a day (not in this build)',
        }) as HTMLInputElement;
        expect([inert.checked, inert.disabled]).toEqual([false, true]);
        fireEvent.click(inert);
        expect(fake.argsOf('set_check_updates')).toEqual([]);
    });

    it('calls the opening commands without showing their failures', async () => {
        start(makeSnapshot(), {
            open_wizard: () => new Reject('no'),
            new_chat: () => new Reject('no'),
            open_hub_log: () => new Reject('no'),
            check_updates: () => null,
            open_log: () => null,
            quit: () => null,
        });
        await ready();
        for (const name of ['Set up kiv…', 'New Chat Window', 'Open hub log', 'Check for Updates…', 'Open log', 'Quit kiv']) {
            fireEvent.click(screen.getByRole('button', { name }));
        }
        await waitFor(() =>
            expect(fake.commands().filter((cmd) => !['snapshot', 'log_tail'].includes(cmd))).toEqual([
                'open_wizard',
                'new_chat',
                'open_hub_log',
                'check_updates',
                'open_log',
                'quit',
            ]),
        );
        expect(screen.queryByText(/✗/)).toBeNull();
    });

    it('selects all of a text field with the shortcut and leaves other keys alone', async () => {
        start(makeSnapshot());
        await ready();
        const field = screen.getByLabelText('PATH for the hub (optional)') as HTMLInputElement;
        fireEvent.change(field, { target: { value: '/usr/bin:/bin' } });
        field.focus();
        field.setSelectionRange(0, 0);
        const handled = !fireEvent.keyDown(field, { key: 'a', ctrlKey: true });
        expect(handled).toBe(true);
        expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
        expect(fireEvent.keyDown(field, { key: 'b', ctrlKey: true })).toBe(true);
        field.blur();
        expect(fireEvent.keyDown(document.body, { key: 'a', ctrlKey: true })).toBe(true);
    });
});

describe('the settings window and the once-a-second snapshot', () => {
    it('neither renders nor reads the log again for a change in what it does not show', async () => {
        const commits = vi.fn();
        fake = installFakeNative({ snapshot: () => makeSnapshot(), log_tail: () => ['a line'] });
        render(
            <Profiler id="settings" onRender={commits}>
                <App />
            </Profiler>,
        );
        await ready();
        await waitFor(() => expect(fake.listenerCount()).toBe(1));
        await waitFor(() => expect(fake.commands().filter((c) => c === 'log_tail').length).toBe(1));
        await act(async () => {});
        const settled = commits.mock.calls.length;

        for (let second = 121; second < 126; second++) {
            act(() =>
                fake.emit(
                    'kiv-app://snapshot',
                    makeSnapshot({ hub: { uptime_s: second, pid: second, restarts: second, panel: { title: `${second}` } } }),
                ),
            );
        }
        await act(async () => {});
        expect(commits.mock.calls.length).toBe(settled);
        expect(fake.commands().filter((c) => c === 'log_tail').length).toBe(1);

        act(() => fake.emit('kiv-app://snapshot', makeSnapshot({ hub: { lines: ['Hub: up 3 min'] } })));
        expect(commits.mock.calls.length).toBeGreaterThan(settled);
        await waitFor(() => expect(fake.commands().filter((c) => c === 'log_tail').length).toBe(2));
    });
});
