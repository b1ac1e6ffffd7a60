import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { deferred, installFakeNative, Reject, type FakeNative } from '../test/fakeNative';

// The terminal view has tests of its own; here it only has to show up,
// with the chat window's back end.
const shown = vi.hoisted(() => ({ props: undefined as Record<string, unknown> | undefined }));
vi.mock('../terminal/TerminalView', async (importOriginal) => {
    const actual = await importOriginal<typeof import('../terminal/TerminalView')>();
    return {
        ...actual,
        TerminalView: (props: Record<string, unknown>) => {
            shown.props = props;
            return <main className="terminal-page" data-testid="terminal" />;
        },
    };
});

import Chat from './Chat';
import { MARK_URL } from './mark';
import { chatPty } from './pty';

let fake: FakeNative | undefined;

afterEach(() => {
    cleanup();
    fake?.uninstall();
    fake = undefined;
});

const CHOOSE = { state: 'choose', hint: null, problem: null };
const READY = { state: 'ready', home: '/home/me/kiv', source: 'chosen', version: '0.9.1' };

function open(handlers: FakeNative['handlers']) {
    fake = installFakeNative({ open_wizard: () => null, ...handlers });
    return render(<Chat />);
}

const buttons = () => screen.getAllByRole('button');

describe('the chat page', () => {
    it('shows Looking for kiv… and then the terminal when the home is ready', async () => {
        const status = deferred<unknown>();
        open({ home_status: () => status.promise });
        expect(screen.getByText('Looking for kiv…').className).toBe('muted');
        expect(screen.getByRole('main').className).toBe('page');
        await act(async () => status.resolve(READY));
        const terminal = await screen.findByTestId('terminal');
        expect(terminal.className).toBe('terminal-page');
        expect(Object.keys(shown.props!)).toEqual(['pty']);
        expect(shown.props!.pty).toBe(chatPty);
        expect(fake!.commands()).toEqual(['home_status']);
    });

    it('keeps the failure of home_status in place for good', async () => {
        open({ home_status: () => new Reject('The chat settings could not be read: bad JSON') });
        await screen.findByText('The chat settings could not be read: bad JSON');
        expect(screen.queryByText('Looking for kiv…')).toBeNull();
        expect(fake!.commands()).toEqual(['home_status']);
    });

    it('asks for a folder when there is no hint', async () => {
        const { container } = open({ home_status: () => CHOOSE });
        await screen.findByRole('heading', { level: 1, name: 'kiv' });
        const main = container.querySelector('main')!;
        expect(main.className).toBe('page first-run');
        const mark = main.querySelector('img.mark') as HTMLImageElement;
        expect(mark.getAttribute('src')).toBe(MARK_URL);
        expect(mark.getAttribute('alt')).toBe('');
        expect(container.querySelector('.choice')).toBeNull();
        expect(main.querySelectorAll('p')[0].textContent).toBe(
            'A chat window runs kiv tui from your kiv checkout: the folder with kiv.toml and the .venv that uv sync created (KIV_HOME).',
        );
        expect([...main.querySelectorAll('p:first-of-type code')].map((c) => c.textContent)).toEqual([
            'kiv tui',
            'kiv.toml',
            '.venv',
            'uv sync',
            'KIV_HOME',
        ]);
        expect(buttons().map((b) => [b.textContent, b.className, b.getAttribute('type')])).toEqual([
            ['Choose Folder…', 'primary', 'button'],
            ['Set up kiv…', '', 'button'],
        ]);
        const notes = [...main.querySelectorAll('p.note')].map((p) => p.textContent);
        expect(notes).toEqual([
            'kiv remembers the folder for its chat windows. Set KIV_HOME before opening the app to use another one.',
            'No kiv yet, or installed with uv tool install? Set up kiv… finds or installs it and sets these windows up.',
        ]);
        expect(screen.queryByRole('alert')).toBeNull();
    });

    it('offers the hub’s folder, checks a choice and shows the terminal when it is ready', async () => {
        const answer = deferred<unknown>();
        const { container } = open({
            home_status: () => ({ state: 'choose', hint: '/srv/kiv', problem: 'No kiv.toml in /home/me.' }),
            choose_home: () => answer.promise,
        });
        await screen.findByText('/srv/kiv');
        const choice = container.querySelector('section.choice')!;
        expect([...choice.children].map((c) => [c.tagName, c.className, c.textContent])).toEqual([
            ['P', 'muted', 'kiv runs the hub from'],
            ['P', 'path', '/srv/kiv'],
            ['BUTTON', 'primary', 'Use This Folder'],
        ]);
        const another = screen.getByRole('button', { name: 'Choose Another Folder…' });
        expect(another.className).toBe('');
        const problem = screen.getByRole('alert');
        expect(problem.className).toBe('problem');
        expect(problem.textContent).toBe('No kiv.toml in /home/me.');
        // The problem sits below the buttons.
        expect(another.compareDocumentPosition(problem) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

        fireEvent.click(screen.getByRole('button', { name: 'Use This Folder' }));
        expect(fake!.argsOf('choose_home')).toEqual([{ useHint: true }]);
        expect(buttons().every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
        expect(screen.queryByRole('alert')).toBeNull();
        expect(container.textContent).toContain('Checking the folder with python -m kiv_core version…');

        await act(async () => answer.resolve(READY));
        await screen.findByTestId('terminal');
        expect(container.querySelector('.first-run')).toBeNull();
    });

    it('shows the next problem, or the failure of the choice with the rest unchanged', async () => {
        let reply: unknown = { state: 'choose', hint: '/srv/kiv', problem: 'kiv_core version failed: exit 1' };
        open({ home_status: () => ({ state: 'choose', hint: '/srv/kiv', problem: null }), choose_home: () => reply });
        fireEvent.click(await screen.findByRole('button', { name: 'Choose Another Folder…' }));
        expect(fake!.argsOf('choose_home')).toEqual([{ useHint: false }]);
        expect((await screen.findByRole('alert')).textContent).toBe('kiv_core version failed: exit 1');
        expect(buttons().some((b) => (b as HTMLButtonElement).disabled)).toBe(false);
        expect(screen.queryByText(/Checking the folder/)).toBeNull();

        reply = new Reject('The folder picker could not open: no display');
        fireEvent.click(screen.getByRole('button', { name: 'Use This Folder' }));
        await screen.findByText('The folder picker could not open: no display');
        expect(screen.getByText('/srv/kiv')).toBeTruthy();
        expect(buttons().some((b) => (b as HTMLButtonElement).disabled)).toBe(false);
    });

    it('opens the wizard without waiting or showing a failure', async () => {
        const { container } = open({
            home_status: () => CHOOSE,
            open_wizard: () => new Reject('not allowed'),
        });
        fireEvent.click(await screen.findByRole('button', { name: 'Set up kiv…' }));
        await vi.waitFor(() => expect(fake!.commands()).toEqual(['home_status', 'open_wizard']));
        // Let the rejection arrive and anything it might cause render.
        for (let i = 0; i < 5; i++) {
            await act(async () => {});
        }
        expect(container.textContent).not.toContain('not allowed');
        expect(screen.queryByRole('alert')).toBeNull();
    });
});
