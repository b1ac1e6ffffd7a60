// A chat window in headless Chromium against the real app: kiv-testhost runs
// the native side (chat commands, PTY sessions, grants, content security
// policy) and the fake assistant plays `kiv tui` in the window's terminal.
//
//   node --test chat.test.mjs
//
// KIV_TESTHOST names the kiv-testhost binary and KIV_SOURCE_DIR the
// repository (CTest passes both); KIV_CHROMIUM overrides /usr/bin/chromium.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Host, World, alive, launchBrowser, openWindow, serveApp, waitFor, tearDown } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = process.env.KIV_SOURCE_DIR ?? path.resolve(here, '../..');
const testhost = process.env.KIV_TESTHOST ?? path.join(repo, 'build/tests/testhost/kiv-testhost');
const artifacts = process.env.KIV_E2E_ARTIFACTS ?? path.join(here, 'artifacts');

const BANNER = 'kiv tui (fake)';
const RESTART = 'Press Enter to start it again, or close the window.';

/** The text the terminal shows, row by row. */
function screenText(page) {
    return page.locator('.xterm-rows').innerText();
}

/** The pids of the fake `tui` started so far, in order. */
function tuiStarts(world) {
    try {
        return fs
            .readFileSync(path.join(world.checkout, 'kiv-tui.starts'), 'utf8')
            .split('\n')
            .filter(Boolean)
            .map(Number);
    } catch {
        return [];
    }
}

async function newChatWindow(host, context, label) {
    await host.request('menu chat.new');
    await host.request(`wait-window ${label}`);
    return openWindow(context, host, label, '#chat');
}

describe('a chat window in a browser against kiv-testhost', { timeout: 150_000 }, () => {
    let world;
    let host;
    let context;
    const pages = [];

    before(async () => {
        assert.ok(fs.existsSync(testhost), `no kiv-testhost at ${testhost} (set KIV_TESTHOST)`);
        fs.mkdirSync(artifacts, { recursive: true });
        world = await World.create(repo);
        // The checkout's interpreter, as `uv sync` would leave it.
        fs.mkdirSync(path.join(world.checkout, '.venv/bin'), { recursive: true });
        fs.symlinkSync(fs.realpathSync(world.python.startsWith('/') ? world.python : '/usr/bin/python3'),
            path.join(world.checkout, '.venv/bin/python'));
        host = await Host.start(testhost, world);
        await host.request('wait-window panel');
        context = await launchBrowser(path.join(world.root, 'chromium'));
        await serveApp(context, host);
    });

    after(async () => {
        const lines = pages.flatMap((page) =>
            page.consoleLines.map((line) => `${page.url()}: ${line}`),
        );
        if (lines.length) {
            console.log(`browser console:\n  ${lines.join('\n  ')}`);
        }
        await tearDown({ context, host, world });
    });

    test('the first window asks for the folder, then runs kiv tui and restarts it on Enter', async () => {
        const chat = await newChatWindow(host, context, 'chat-1');
        pages.push(chat);

        // First run: the hub's checkout is offered.
        await chat.getByText('kiv runs the hub from').waitFor();
        assert.equal(await chat.locator('.choice .path').textContent(), world.checkout);
        assert.equal(await chat.getByRole('button', { name: 'Choose Another Folder…' }).isEnabled(), true);
        await chat.screenshot({ path: path.join(artifacts, 'chat-first-run.png') });
        await chat.getByRole('button', { name: 'Use This Folder' }).click();

        // The folder is remembered and the terminal runs the fake kiv tui.
        await chat.locator('.terminal .xterm').waitFor();
        await waitFor('the banner in the terminal', async () => (await screenText(chat)).includes(BANNER));
        const saved = JSON.parse(fs.readFileSync(path.join(world.appHome, 'chat.json'), 'utf8'));
        assert.equal(saved.kiv_home, fs.realpathSync(world.checkout));
        const [first] = tuiStarts(world);
        assert.ok(first > 1 && alive(first), 'the fake tui runs');

        // The grid follows the window: the PTY got the size the page fitted.
        const size = (await screenText(chat)).match(/size (\d+)x(\d+)/);
        assert.ok(size, 'the fake printed its size');
        assert.ok(Number(size[1]) > 5 && Number(size[2]) > 20, `a fitted grid, not ${size[0]}`);

        // Keystrokes reach it and come back.
        await chat.keyboard.type('hello there');
        await waitFor('the echo', async () => (await screenText(chat)).includes('hello there'));
        await chat.keyboard.press('Enter');

        // A smaller window gives a smaller grid, and the PTY hears of it.
        await chat.setViewportSize({ width: 640, height: 400 });
        const winch = await waitFor('the new size in the terminal', async () =>
            (await screenText(chat)).match(/winch (\d+)x(\d+)/),
        );
        assert.ok(Number(winch[1]) < Number(size[1]) && Number(winch[2]) < Number(size[2]), winch[0]);

        // The context menu stays with the terminal.
        const blocked = await chat.evaluate(() => {
            const event = (target) => {
                const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
                target.dispatchEvent(e);
                return e.defaultPrevented;
            };
            return { outside: event(document.body), inside: event(document.querySelector('.xterm-screen')) };
        });
        assert.deepEqual(blocked, { outside: true, inside: false });

        // A failed end is shown with the way to restart.
        await chat.keyboard.type('!exit 3');
        await chat.keyboard.press('Enter');
        const notice = chat.locator('.notice[role="status"]');
        await notice.waitFor();
        assert.equal(await notice.textContent(), `kiv tui exited with code 3. ${RESTART}`);
        await waitFor('the fake tui to end', () => !alive(first));
        await chat.screenshot({ path: path.join(artifacts, 'chat-exited.png') });

        // Other keys do nothing; Enter starts it again on a clean screen.
        await chat.keyboard.type('x');
        await chat.keyboard.press('Enter');
        await waitFor('a second start', () => tuiStarts(world).length === 2);
        await notice.waitFor({ state: 'detached' });
        await waitFor('the banner again', async () => (await screenText(chat)).includes(BANNER));
        const fresh = await screenText(chat);
        assert.equal(fresh.includes('hello there'), false, fresh);
        assert.equal(fresh.includes('exit 3'), false, fresh);

        // The quit key ends kiv tui normally, which closes the window.
        const second = tuiStarts(world)[1];
        await chat.keyboard.press('Control+q');
        await host.request('wait-gone chat-1');
        await waitFor('the second fake tui to end', () => !alive(second));
    });

    test('a later window finds the remembered folder, and closing it ends its session', async () => {
        const chat = await newChatWindow(host, context, 'chat-2');
        pages.push(chat);
        const before = tuiStarts(world).length;
        await waitFor('the banner', async () => (await chat.locator('.xterm-rows').count()) > 0 && (await screenText(chat)).includes(BANNER));
        assert.equal(await chat.locator('.first-run').count(), 0);
        await waitFor('its own fake tui', () => tuiStarts(world).length === before + 1);
        const pid = tuiStarts(world).at(-1);
        assert.ok(alive(pid));

        await host.request('close chat-2');
        await host.request('wait-gone chat-2');
        await waitFor('the fake tui of the closed window to end', () => !alive(pid));
    });
});
