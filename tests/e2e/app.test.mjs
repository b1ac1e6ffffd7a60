// The built front end in headless Chromium against the real app: kiv-testhost
// runs the native side (dispatcher, window grants, content security policy,
// embedded content) and the fake assistant plays the hub.
//
//   node --test app.test.mjs
//
// KIV_TESTHOST names the kiv-testhost binary and KIV_SOURCE_DIR the
// repository (CTest passes both); KIV_CHROMIUM overrides /usr/bin/chromium.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Host, World, alive, freePort, launchBrowser, openWindow, serveApp, waitFor, tearDown } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = process.env.KIV_SOURCE_DIR ?? path.resolve(here, '../..');
const testhost = process.env.KIV_TESTHOST ?? path.join(repo, 'build/tests/testhost/kiv-testhost');
const artifacts = process.env.KIV_E2E_ARTIFACTS ?? path.join(here, 'artifacts');

const SNAPSHOT_EVENT = 'kiv-app://snapshot';

/** Opens the panel with a tray click unless it shows: a hidden panel gets no snapshot events. */
async function showPanel(host) {
    const windows = await host.request('windows');
    if (!windows.find((w) => w.label === 'panel')?.visible) {
        await host.request('tray-click');
    }
}

/** The snapshots the page of `label` received as events. */
function snapshotEvents(host, label) {
    return host
        .received(label)
        .filter((m) => m.kind === 'event' && m.event === SNAPSHOT_EVENT)
        .map((m) => m.payload);
}

describe('the front end in a browser against kiv-testhost', { timeout: 150_000 }, () => {
    let world;
    let host;
    let context;
    let panel;
    let settings;

    before(async () => {
        assert.ok(fs.existsSync(testhost), `no kiv-testhost at ${testhost} (set KIV_TESTHOST)`);
        fs.mkdirSync(artifacts, { recursive: true });
        world = await World.create(repo);
        host = await Host.start(testhost, world);
        await host.request('wait-window panel');
        context = await launchBrowser(path.join(world.root, 'chromium'));
        await serveApp(context, host);
        panel = await openWindow(context, host, 'panel', '#panel');
        await showPanel(host);
    });

    after(async () => {
        const failures = [];
        for (const page of [panel, settings]) {
            // The refusals the policy test provokes are expected.
            const lines = page?.consoleLines.filter((l) => !l.includes('Content Security Policy')) ?? [];
            if (lines.length) {
                failures.push(`${page.url()}:\n  ${lines.join('\n  ')}`);
            }
        }
        if (failures.length) {
            console.log(`browser console:\n${failures.join('\n')}`);
        }
        await tearDown({ context, host, world });
    });

    test('the panel shows the hub and its switch starts and stops the fake hub', async () => {
        const hubSwitch = panel.getByRole('switch', { name: 'Run the hub' });
        await hubSwitch.waitFor();
        assert.equal(await hubSwitch.getAttribute('aria-checked'), 'false');
        assert.equal(await hubSwitch.isEnabled(), true);
        const offTitle = await panel.locator('.group .row .title').first().textContent();
        assert.equal(world.hubPid(), null);

        await hubSwitch.click();
        const pid = await waitFor('the fake hub to hold its lock', () => world.hubPid());
        const upSnapshot = await waitFor('a snapshot event with the hub up', () =>
            snapshotEvents(host, 'panel').find((s) => s.hub.state === 'up'),
        );
        assert.equal(upSnapshot.hub.switch_on, true);
        await waitFor('the switch to show on', async () => (await hubSwitch.getAttribute('aria-checked')) === 'true');
        const title = panel.locator('.group .row .title').first();
        await waitFor('the panel to show the hub up', async () => (await title.textContent()) === upSnapshot.hub.panel.title);
        assert.notEqual(upSnapshot.hub.panel.title, offTitle);
        assert.equal(world.readSettings().run_hub, true);

        const windows = await host.request('windows');
        await panel.screenshot({ path: path.join(artifacts, 'panel.png') });
        assert.ok(windows.some((w) => w.label === 'panel'));

        await waitFor('the switch to be usable again', () => hubSwitch.isEnabled());
        await hubSwitch.click();
        await waitFor('the fake hub to end', () => !alive(pid));
        await waitFor('a snapshot event with the hub stopped', () =>
            snapshotEvents(host, 'panel').find((s) => s.hub.switch_on === false && s.hub.state !== 'up'),
        );
        await waitFor('the switch to show off', async () => (await hubSwitch.getAttribute('aria-checked')) === 'false');
        assert.equal(world.readSettings().run_hub, false);
    });

    test('a page cannot call a command its window is not granted', async () => {
        // The panel may not read the log; the settings window may (below).
        const id = 900_001;
        await panel.evaluate(
            (text) => window.webkit.messageHandlers.kiv.postMessage(text),
            JSON.stringify({ kind: 'invoke', id, cmd: 'log_tail', payload: { lines: 5 } }),
        );
        const reply = await waitFor('the refusal', () =>
            host.received('panel').find((m) => m.kind === 'reply' && m.id === id),
        );
        assert.equal(reply.ok, false, JSON.stringify(reply));
        assert.equal(typeof reply.json, 'string');
        assert.equal(reply.json, 'log_tail not allowed on window "panel"');
    });

    test('the settings window saves the hub settings, shows the change and the log tail', async () => {
        await host.request('menu settings');
        await host.request('wait-window settings');
        settings = await openWindow(context, host, 'settings');

        // The log tail: the app log's last line is on the page.
        const log = settings.getByLabel('App log lines');
        const lastLogLine = fs.readFileSync(host.ready.log, 'utf8').trim().split('\n').at(-1);
        assert.ok(lastLogLine, 'the app log is empty');
        await waitFor('the log tail', async () => (await log.textContent()).includes(lastLogLine));

        const details = settings.locator('details').filter({ hasText: 'How kiv starts the hub' });
        if (!(await details.evaluate((d) => d.open))) {
            await settings.getByText('How kiv starts the hub').click();
        }
        const portField = settings.getByLabel(/^Control port/);
        assert.equal(await portField.inputValue(), String(world.port));

        const newPort = await freePort();
        await portField.fill(String(newPort));
        await settings.getByLabel(/^PATH for the hub/).fill('/usr/bin:/bin');
        const before = snapshotEvents(host, 'settings').length;
        await settings.getByRole('button', { name: 'Save' }).click();

        await settings.getByText('Saved. They apply the next time kiv starts the hub.').waitFor();
        const stored = world.readSettings();
        assert.equal(stored.hub.port, newPort);
        assert.equal(stored.hub.path, '/usr/bin:/bin');
        assert.equal(stored.hub.kiv_home, world.checkout);

        // Every window hears of the change, and the view shows it.
        const changed = await waitFor('a snapshot event with the new port', () =>
            snapshotEvents(host, 'settings')
                .slice(before)
                .find((s) => s.hub.settings.port === newPort),
        );
        assert.equal(changed.hub.settings.path, '/usr/bin:/bin');
        // The panel hid when the settings window took the focus; shown
        // again, it gets the newest snapshot.
        await showPanel(host);
        await waitFor('the panel to hear of it', () =>
            snapshotEvents(host, 'panel').some((s) => s.hub.settings.port === newPort),
        );
        assert.equal(await portField.inputValue(), String(newPort));
        await waitFor('the control address to follow', async () =>
            (await settings.locator('dl.facts').textContent()).includes(String(newPort)),
        );
        await settings.screenshot({ path: path.join(artifacts, 'settings.png'), fullPage: true });
    });

    test('the content security policy refuses an injected inline script', async () => {
        for (const page of [settings ?? panel, panel]) {
            const outcome = await page.evaluate(async () => {
                const violations = [];
                document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
                window.__kivInjected = false;
                const script = document.createElement('script');
                script.textContent = 'window.__kivInjected = true;';
                document.body.appendChild(script);
                const inline = document.createElement('img');
                inline.setAttribute('onerror', 'window.__kivInjected = true;');
                inline.src = 'data:,';
                document.body.appendChild(inline);
                const deadline = Date.now() + 5000;
                while (violations.filter((d) => d.startsWith('script-src')).length < 2 && Date.now() < deadline) {
                    await new Promise((resolve) => setTimeout(resolve, 20));
                }
                return { ran: window.__kivInjected, violations };
            });
            assert.equal(outcome.ran, false);
            assert.ok(
                outcome.violations.some((d) => d.startsWith('script-src')),
                `no script-src violation: ${JSON.stringify(outcome.violations)}`,
            );
        }
    });
});
