import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, installFakeNative, Reject, type FakeNative } from '../test/fakeNative';
import { end, FOUND, goTo, makeStatus, NOTHING, OK, rail, send, sendNow } from './testing';
import WizardView from './Wizard';

vi.mock('../terminal/TerminalView', () => ({ default: () => null }));

let fake: FakeNative;

beforeEach(() => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['en-US']);
});

afterEach(() => {
    cleanup();
    fake?.uninstall();
});

function start(handlers: FakeNative['handlers'] = {}) {
    fake = installFakeNative({
        wizard_discover: () => FOUND,
        wizard_status: () => makeStatus(),
        wizard_cancel: () => null,
        ...handlers,
    });
    return render(<WizardView />);
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });

describe('the "#wizard" route', () => {
    afterEach(() => {
        document.body.innerHTML = '';
        window.location.hash = '';
    });

    it('renders the wizard without strict mode: discovery runs once', async () => {
        fake = installFakeNative({ wizard_discover: () => FOUND, wizard_status: () => makeStatus() });
        document.body.innerHTML = '<div id="root"></div>';
        window.location.hash = '#wizard';
        const { startFrontEnd } = await import('../shell/router');
        await act(async () => {
            await startFrontEnd();
        });
        await screen.findByRole('navigation', { name: 'Set up kiv' });
        await waitFor(() => expect(fake.commands()).toContain('wizard_status'));
        expect(fake.commands().filter((cmd) => cmd === 'wizard_discover')).toHaveLength(1);
    });
});

describe('the wizard page', () => {
    it('opens in Turkish for a Turkish preference, and a language choice switches every text and the status', async () => {
        vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['de-DE', 'TR']);
        start({ wizard_status: (args) => makeStatus({ lang: args.lang }) });
        expect(screen.getByRole('heading', { name: 'Dilini seç' })).toBeTruthy();
        await waitFor(() => expect(fake.argsOf('wizard_status')).toEqual([{ lang: 'tr' }]));
        expect(document.title).toBe("kiv'i kur");
        expect(document.documentElement.lang).toBe('tr');

        await act(async () => screen.getByRole('radio', { name: 'English' }).click());
        expect(document.title).toBe('Set up kiv');
        expect(document.documentElement.lang).toBe('en');
        expect(rail().getByRole('button', { name: /Model key/ })).toBeTruthy();
        await waitFor(() => expect(fake.argsOf('wizard_status')).toEqual([{ lang: 'tr' }, { lang: 'en' }]));
    });

    it('walks the rail: marks, signs, the current step, and the language step offers neither Back nor Skip', async () => {
        start();
        expect(screen.queryByRole('button', { name: 'Back' })).toBeNull();
        expect(screen.queryByRole('button', { name: 'Skip' })).toBeNull();
        await act(async () => button('Next').click());
        const language = rail().getByRole('button', { name: /Language/ });
        expect(language.textContent).toBe('✓Languagedone');
        const install = rail().getByRole('button', { name: /Install kiv/ });
        expect(install.getAttribute('aria-current')).toBe('step');
        await act(async () => button('Skip').click());
        expect(rail().getByRole('button', { name: /Install kiv/ }).textContent).toBe('–Install kivskipped');
        expect(
            rail()
                .getByRole('button', { name: /Model key/ })
                .getAttribute('aria-current'),
        ).toBe('step');
        expect(rail().getByRole('button', { name: /Summary/ }).textContent).toBe('8Summary');
    });

    it('shows a found installation and lets the user go on', async () => {
        start();
        await goTo(/Install kiv/);
        await screen.findByText('● Found kiv-core 1.4.0');
        expect(screen.getByText('/Users/me/.kiv')).toBeTruthy();
        expect(screen.getByText('uv tool install')).toBeTruthy();
        expect(screen.getByText('The hub and the chat windows now use this kiv.')).toBeTruthy();
        await waitFor(() => expect((button('Next') as HTMLButtonElement).disabled).toBe(false));
        await act(async () => button('Next').click());
        expect(screen.getByRole('heading', { name: 'Model key' })).toBeTruthy();
    });

    it('keeps Next disabled for an installation too old for the setup command, and offers the upgrade', async () => {
        start({
            wizard_status: () => new Reject({ code: 'too_old', message: 'This kiv-core has no `kiv setup` yet.' }),
        });
        await goTo(/Install kiv/);
        await screen.findByText(
            'This kiv (kiv-core 1.4.0) is older than the setup wizard: it has no kiv setup command yet.',
        );
        expect((button('Next') as HTMLButtonElement).disabled).toBe(true);
        expect(button('Upgrade kiv')).toBeTruthy();
    });

    it('installs kiv right after uv, in one output panel', async () => {
        const discoveries = [NOTHING, { ...NOTHING, uv: '/Users/me/.local/bin/uv' }, FOUND];
        start({
            wizard_discover: () => discoveries.shift() ?? FOUND,
            wizard_install: (args) => {
                send(fake, args, { event: 'text', line: `installing ${String(args.what)}` });
                return end(fake, args);
            },
        });
        await goTo(/Install kiv/);
        await screen.findByText(/uv is not on this computer yet/);
        expect(screen.getByText(/https:\/\/astral\.sh\/uv\/install\.sh/)).toBeTruthy();
        await act(async () => button('Install uv and kiv').click());
        await screen.findByText('● Found kiv-core 1.4.0');
        expect(fake.argsOf('wizard_install').map((args) => args?.what)).toEqual(['uv', 'kiv']);
        expect(screen.getByText('Output (2)')).toBeTruthy();
        expect(fake.commands().filter((cmd) => cmd === 'wizard_discover')).toHaveLength(3);
    });

    it('shows the placeholder in the steps that need kiv, with Back and Skip only', async () => {
        const status = deferred<unknown>();
        start({ wizard_discover: () => NOTHING });
        await goTo(/Model key/);
        await screen.findByText('Install kiv first (the Install kiv step); this step needs it.');
        const footer = screen.getByRole('contentinfo');
        expect(
            within(footer)
                .getAllByRole('button')
                .map((b) => b.textContent),
        ).toEqual(['Back', 'Skip']);
        cleanup();
        fake.uninstall();

        start({ wizard_status: () => status.promise });
        await goTo(/Features/);
        expect(screen.getByText('Loading…')).toBeTruthy();
        await act(async () => status.resolve(makeStatus()));
        await screen.findByRole('heading', { name: 'Features' });
    });

    it('empties the key field as soon as a save starts, also when the save fails', async () => {
        start({ wizard_run: () => new Reject('Another step is still running.') });
        await goTo(/Model key/);
        const field = (await screen.findByLabelText('API key')) as HTMLInputElement;
        expect((button('Check and save') as HTMLButtonElement).disabled).toBe(true);
        fireEvent.change(field, { target: { value: '  sk-secret  ' } });
        await act(async () => fireEvent.keyDown(field, { key: 'Enter' }));
        expect(field.value).toBe('');
        await screen.findByText('Another step is still running.');
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            spec: { kind: 'run', target: 'init' },
            input: { inputs: { language: 'en', provider: 'anthropic', key: 'sk-secret' } },
        });
        expect(screen.getByRole('heading', { name: 'Model key' })).toBeTruthy();
    });

    it('saves the key, reloads the status and goes on; a provider without a key sends none', async () => {
        let configured = false;
        start({
            wizard_status: () => makeStatus({ config: configured }),
            wizard_run: (args) => {
                configured = true;
                send(fake, args, { event: 'done', ok: true });
                return end(fake, args);
            },
        });
        await goTo(/Model key/);
        await act(async () => (await screen.findByRole('radio', { name: 'AWS Bedrock' })).click());
        expect(screen.queryByLabelText('API key')).toBeNull();
        await act(async () => button('Check and save').click());
        await screen.findByRole('heading', { name: 'About you' });
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            input: { inputs: { language: 'en', provider: 'bedrock' } },
        });
        expect(rail().getByRole('button', { name: /Model key/ }).textContent).toContain('done');
        expect(fake.argsOf('wizard_status').length).toBeGreaterThanOrEqual(2);
    });

    it('is busy while a step runs: the rail and the footer wait, and Cancel reaches the step', async () => {
        let held: Record<string, unknown> = {};
        const reply = deferred<unknown>();
        start({
            wizard_run: (args) => {
                held = args;
                return reply.promise;
            },
        });
        await goTo(/About you/);
        fireEvent.change(await screen.findByLabelText('Your name'), { target: { value: 'Ada' } });
        await act(async () => button('Save').click());
        await screen.findByText('A step is running. Wait for it, or cancel it.');
        expect(
            rail()
                .getAllByRole('button')
                .every((b) => (b as HTMLButtonElement).disabled),
        ).toBe(true);
        expect((button('Back') as HTMLButtonElement).disabled).toBe(true);
        await act(async () => button('Cancel').click());
        expect(fake.commands()).toContain('wizard_cancel');
        await sendNow(fake, held, { ...OK, code: 130, cancelled: true, event: 'ended' });
        await screen.findByText('Cancelled.');
        expect(screen.queryByText('A step is running. Wait for it, or cancel it.')).toBeNull();
        expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
        act(() => reply.resolve(OK));
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            spec: { kind: 'run', target: 'about' },
            input: { inputs: { name: 'Ada', address: '', languages: '' } },
        });
    });

    it('selects a text field’s whole content on Ctrl+A, not on Super+A', async () => {
        start();
        await goTo(/About you/);
        const field = (await screen.findByLabelText('Your name')) as HTMLInputElement;
        fireEvent.change(field, { target: { value: 'Ada Lovelace' } });
        field.focus();
        field.setSelectionRange(2, 2);
        const meta = new KeyboardEvent('keydown', { key: 'a', metaKey: true, bubbles: true, cancelable: true });
        field.dispatchEvent(meta);
        expect(meta.defaultPrevented).toBe(false);
        expect([field.selectionStart, field.selectionEnd]).toEqual([2, 2]);
        const event = new KeyboardEvent('keydown', { key: 'A', ctrlKey: true, bubbles: true, cancelable: true });
        field.dispatchEvent(event);
        expect(event.defaultPrevented).toBe(true);
        expect([field.selectionStart, field.selectionEnd]).toEqual([0, 12]);
    });

    it('sums up, starts the hub and runs the checks', async () => {
        start({
            wizard_status: () =>
                makeStatus({
                    config: true,
                    features: [
                        { id: 'guard', label: 'Guard', available: true, state: 'done' },
                        { id: 'voice', label: 'Voice', available: true, state: 'available' },
                        { id: 'gone', label: 'Gone', available: false, state: 'unavailable' },
                    ],
                }),
            set_run_hub: () => ({ snapshot: {}, message: null }),
            new_chat: () => null,
            wizard_run: (args) => {
                send(fake, args, {
                    event: 'done',
                    ok: false,
                    checks: [
                        { status: 'ok', name: 'python', detail: '3.12' },
                        { status: 'fail', name: 'hub', detail: 'down' },
                    ],
                });
                return end(fake, args, { ...OK, code: 1 });
            },
        });
        await goTo(/Summary/);
        await waitFor(() => expect(rail().getByRole('button', { name: /Summary/ }).textContent).toBe('✓Summarydone'));
        expect(screen.getByRole('heading', { name: 'Summary' })).toBeTruthy();
        await screen.findByText('Guard');
        expect(screen.getByText('Voice').nextSibling?.textContent).toBe('not chosen');
        expect(screen.queryByText('Gone')).toBeNull();
        await act(async () => button('Start the hub').click());
        await screen.findByText('The hub is starting.');
        await act(async () => button('Open a chat window').click());
        expect(fake.commands()).toContain('new_chat');
        await act(async () => button('Run the checks').click());
        await screen.findByText('python');
        expect(screen.getByText('hub').parentElement?.textContent).toBe('✗ hub down');
        const footer = screen.getByRole('contentinfo');
        expect(
            within(footer)
                .getAllByRole('button')
                .map((b) => b.textContent),
        ).toEqual(['Back']);
    });

    it('keeps the hub button off until the hub settings are ready', async () => {
        start({ wizard_discover: () => ({ ...FOUND, hub_ready: false }) });
        await goTo(/Summary/);
        await screen.findByText('The hub can start once kiv is installed and the settings point at it.');
        expect((button('Start the hub') as HTMLButtonElement).disabled).toBe(true);
    });
});
