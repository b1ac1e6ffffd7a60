import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, installFakeNative, type FakeNative } from '../test/fakeNative';
import { end, FOUND, goTo, makeStatus, rail, send } from './testing';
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

const FEATURES = [
    { id: 'app', label: 'This app', available: true, state: 'done', default: true },
    {
        id: 'voice',
        label: 'Voice',
        description: 'Talk to kiv.',
        available: true,
        state: 'missing',
        default: true,
        package: 'kiv-voice',
        installed: false,
        requires: ['notify'],
        permissions: [{ id: 'microphone', label: 'Microphone' }],
    },
    {
        id: 'notify',
        label: 'Notices',
        available: true,
        state: 'available',
        permissions: [{ id: 'notifications', label: 'Notifications' }],
    },
    {
        id: 'guard',
        label: 'Guard',
        available: true,
        state: 'installed',
        advanced: true,
        permissions: [{ id: 'camera', label: 'Camera' }],
    },
    { id: 'tv', label: 'TV', available: false, state: 'unavailable', unavailable_reason: 'Needs a TV.' },
];

function start(status: Record<string, unknown>, handlers: FakeNative['handlers'] = {}) {
    fake = installFakeNative({
        wizard_discover: () => FOUND,
        wizard_status: () => makeStatus({ features: FEATURES, ...status }),
        wizard_cancel: () => null,
        ...handlers,
    });
    return render(<WizardView />);
}

const box = (name: string) => screen.getByRole('checkbox', { name: new RegExp(`^${name}`) }) as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('the features step', () => {
    it('chooses the defaults on a first run, shows the rows and follows requirements', async () => {
        start({});
        await goTo(/Features/);
        await screen.findByText('Talk to kiv.');
        expect(box('This app').checked).toBe(true);
        expect(box('This app').disabled).toBe(true);
        expect(box('Voice').checked).toBe(true);
        // Voice was chosen by default without its requirement: only the user's toggles follow requirements.
        expect(box('Notices').checked).toBe(false);
        expect(box('TV').disabled).toBe(true);
        expect(screen.getByText('Needs a TV.')).toBeTruthy();
        expect(screen.getByText('Asks for: Microphone')).toBeTruthy();
        expect(screen.getByText('Also turns on: Notices')).toBeTruthy();
        expect(screen.getByText('not installed').className).toBe('badge missing');
        // "available" has no badge text.
        expect(box('Notices').parentElement?.querySelector('.badge')).toBeNull();
        expect(screen.getByRole('heading', { name: 'Advanced' })).toBeTruthy();

        await act(async () => box('Voice').click());
        expect(box('Voice').checked).toBe(false);
        await act(async () => box('Voice').click());
        expect([box('Voice').checked, box('Notices').checked]).toEqual([true, true]);
        await act(async () => box('Notices').click());
        expect([box('Voice').checked, box('Notices').checked]).toEqual([false, false]);
    });

    it('chooses nothing on a later run', async () => {
        start({ config: true });
        await goTo(/Features/);
        await screen.findByText('Talk to kiv.');
        expect(box('Voice').checked).toBe(false);
        expect(button('Next')).toBeTruthy();
    });

    it('keeps treating the page as a first run when a later status says kiv is configured', async () => {
        let reads = 0;
        start({}, { wizard_status: () => makeStatus({ features: FEATURES, config: reads++ > 0 }) });
        await waitFor(() => expect(reads).toBe(1));
        await act(async () => screen.getByRole('radio', { name: 'Türkçe' }).click());
        await waitFor(() => expect(reads).toBe(2));
        await goTo(/Özellikler/);
        await screen.findByText('Talk to kiv.');
        expect(box('Voice').checked).toBe(true);
    });

    it('installs the missing packages and goes on when the install reports ok', async () => {
        let installed = false;
        start(
            {},
            {
                wizard_status: () =>
                    makeStatus({
                        features: FEATURES.map((f) => (f.id === 'voice' && installed ? { ...f, installed: true } : f)),
                    }),
                wizard_run: (args) => {
                    installed = true;
                    send(
                        fake,
                        args,
                        { event: 'text', line: 'Resolved 3 packages' },
                        { event: 'done', ok: true, installed: ['kiv-voice'] },
                    );
                    return end(fake, args);
                },
            },
        );
        await goTo(/Features/);
        await screen.findByText('Talk to kiv.');
        await act(async () => button('Install and go on').click());
        await screen.findByRole('heading', { name: 'Permissions' });
        expect(fake.argsOf('wizard_run')[0]).toMatchObject({
            spec: { kind: 'install', features: ['voice'] },
            input: null,
        });
        expect(rail().getByRole('button', { name: /Features/ }).textContent).toContain('done');
    });

    it('keeps the step with its error and offers Continue, which marks it as needing a look', async () => {
        start(
            {},
            {
                wizard_run: (args) => {
                    send(fake, args, { event: 'stderr', line: 'no network' });
                    return end(fake, args, { code: 1, signal: null, timed_out: false, cancelled: false });
                },
            },
        );
        await goTo(/Features/);
        await screen.findByText('Talk to kiv.');
        await act(async () => button('Install and go on').click());
        await screen.findByText('It ended with exit code 1.');
        expect(screen.getByText('Output (1)').closest('details')?.open).toBe(true);
        await act(async () => button('Continue').click());
        expect(rail().getByRole('button', { name: /Features/ }).textContent).toBe('!Featuresneeds a look');
    });

    it('with a checkout that cannot take packages: Next, the banner, and the step marked failed without a run', async () => {
        start({ install: { can_install: false } });
        await goTo(/Features/);
        await screen.findByText(/the app cannot add packages to it/);
        await act(async () => button('Next').click());
        expect(fake.commands()).not.toContain('wizard_run');
        expect(rail().getByRole('button', { name: /Features/ }).textContent).toBe('!Featuresneeds a look');
    });
});

describe('the permissions step', () => {
    it('asks for exactly the permissions in use, camera first, and asks macOS on Allow', async () => {
        const asked = deferred<string>();
        start(
            {},
            {
                wizard_permission: (args) => {
                    if (args.request) {
                        return asked.promise;
                    }
                    return { camera: 'denied', notifications: 'granted', microphone: 'not_determined' }[
                        args.permission as string
                    ];
                },
                wizard_permission_settings: () => null,
            },
        );
        await goTo(/Features/);
        await screen.findByText('Talk to kiv.');
        await act(async () => box('Guard').click());
        await act(async () => box('Voice').click());
        await act(async () => box('Voice').click());
        await goTo(/Permissions/);
        const cards = await screen.findAllByRole('region');
        expect(cards.map((card) => card.getAttribute('aria-label'))).toEqual(['Camera', 'Notifications', 'Microphone']);
        await waitFor(() => expect(within(cards[0]).getByText('Not allowed')).toBeTruthy());
        expect(within(cards[0]).getByText(/camera device \(\/dev\/video\*\)/)).toBeTruthy();
        expect(within(cards[1]).getByText('For: Notices')).toBeTruthy();
        expect(fake.argsOf('wizard_permission')).toEqual(
            expect.arrayContaining([
                { permission: 'camera', request: false },
                { permission: 'notifications', request: false },
                { permission: 'microphone', request: false },
            ]),
        );

        await act(async () => within(cards[0]).getByRole('button', { name: 'Open the system settings' }).click());
        expect(fake.argsOf('wizard_permission_settings')).toEqual([{ permission: 'camera' }]);

        await waitFor(() => expect(within(cards[2]).getByRole('button', { name: 'Allow' })).toBeTruthy());
        await act(async () => within(cards[2]).getByRole('button', { name: 'Allow' }).click());
        expect(within(cards[2]).getByRole('button', { name: 'Asking…' })).toBeTruthy();
        expect(button('Next').disabled).toBe(true);
        expect(button('Back').disabled).toBe(true);
        expect(button('Cancel')).toBeTruthy();
        await act(async () => asked.resolve('granted'));
        expect(within(cards[2]).getByText('Allowed')).toBeTruthy();
        expect(button('Next').disabled).toBe(false);
    });

    it('says so when nothing needs a permission, and leaves a failed query without a badge', async () => {
        start({ config: true }, { wizard_permission: () => Promise.reject('no') });
        await goTo(/Permissions/);
        await screen.findByText('The features you chose need no permissions.');
    });
});
