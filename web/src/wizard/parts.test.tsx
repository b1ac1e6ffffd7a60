import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { installFakeNative, type FakeNative } from '../test/fakeNative';
import { CommandLine, COPIED_MS, LinkButton, OutputPanel, wordFor } from './parts';
import { translatorFor } from './texts';

const t = translatorFor('en');
let fake: FakeNative | undefined;

afterEach(() => {
    cleanup();
    fake?.uninstall();
    fake = undefined;
    vi.useRealTimers();
});

describe('the shared wizard pieces', () => {
    it('copies a command line and says so for a moment', async () => {
        vi.useFakeTimers();
        const writeText = vi.fn(() => Promise.resolve());
        vi.spyOn(navigator, 'clipboard', 'get').mockReturnValue({ writeText } as unknown as Clipboard);
        render(<CommandLine t={t} command="kiv guard setup" />);
        await act(async () => screen.getByRole('button', { name: 'Copy' }).click());
        expect(writeText).toHaveBeenCalledWith('kiv guard setup');
        expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
        await act(async () => vi.advanceTimersByTime(COPIED_MS - 1));
        expect(screen.getByRole('button', { name: 'Copied' })).toBeTruthy();
        await act(async () => vi.advanceTimersByTime(1));
        expect(screen.getByRole('button', { name: 'Copy' })).toBeTruthy();
    });

    it('shows log lines with their count, standard error muted, and nothing without lines', () => {
        const { container, rerender } = render(<OutputPanel t={t} logs={[]} open />);
        expect(container.innerHTML).toBe('');
        rerender(<OutputPanel t={t} logs={[{ line: 'out' }, { line: 'err', stderr: true }]} open={false} />);
        expect(screen.getByText('Output (2)')).toBeTruthy();
        expect(screen.getByText('err').className).toBe('muted');
        expect(container.querySelector('pre')?.textContent).toBe('out\nerr\n');
        expect(container.querySelector('details')?.open).toBe(false);
    });

    it('names a value of the assistant in the catalog’s words, or as sent when the catalog has none', () => {
        expect(wordFor(t, 'setup.status', 'needs_ui')).toBe('needs you');
        expect(wordFor(translatorFor('tr'), 'setup.status', 'done')).toBe('tamam');
        expect(wordFor(t, 'setup.status', 'ok')).toBe('ok');
        expect(wordFor(t, 'features.state', 'available')).toBe('');
    });

    it('opens a link through the app and ignores a refusal', async () => {
        fake = installFakeNative({ open_link: () => Promise.reject('Only http and https links are opened, not x') });
        render(<LinkButton url="https://example.com/keys">Get a key</LinkButton>);
        await act(async () => screen.getByRole('button', { name: 'Get a key ↗' }).click());
        expect(fake.argsOf('open_link')).toEqual([{ url: 'https://example.com/keys' }]);
    });
});
