// The setup wizard in headless Chromium against the real app: kiv-testhost
// runs the native side (discovery, the setup status, the streamed steps, the
// window grants) and the fake assistant plays kiv's own command line.
//
//   node --test wizard.test.mjs
//
// KIV_TESTHOST names the kiv-testhost binary and KIV_SOURCE_DIR the
// repository (CTest passes both); KIV_CHROMIUM overrides /usr/bin/chromium.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Host, World, launchBrowser, openWindow, serveApp, waitFor, tearDown } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = process.env.KIV_SOURCE_DIR ?? path.resolve(here, '../..');
const testhost = process.env.KIV_TESTHOST ?? path.join(repo, 'build/tests/testhost/kiv-testhost');
const artifacts = process.env.KIV_E2E_ARTIFACTS ?? path.join(here, 'artifacts');

// What the fake assistant reports: the app itself and one feature with a
// setup step, chosen by default on a first run.
const FAKE = {
    setup_status: {
        features: [
            { id: 'app', label: 'This app', description: 'The menu bar app.', available: true, state: 'done' },
            {
                id: 'remote',
                label: 'Remote login',
                description: 'Reach this computer from your phone.',
                available: true,
                state: 'available',
                default: true,
                steps: [
                    {
                        id: 'ssh',
                        label: 'Turn on SSH',
                        optional: false,
                        inputs: [{ name: 'user', label: 'User name', secret: false, default: 'me' }],
                    },
                ],
            },
        ],
    },
    steps: {
        lines: [
            { event: 'progress', step: 'ssh', label: 'Turn on SSH', status: 'running' },
            {
                event: 'check',
                step: 'ssh',
                ok: true,
                summary: 'SSH answers.',
                checks: [{ id: 'sshd', status: 'ok', label: 'sshd', detail: 'listening on 22' }],
            },
            { event: 'progress', step: 'ssh', status: 'done', detail: 'On for me.' },
            'a plain line of output',
            { event: 'done', ok: true, results: [{ step: 'ssh', status: 'done' }], pending: [] },
        ],
    },
};

describe('the setup wizard in a browser against kiv-testhost', { timeout: 150_000 }, () => {
    let world;
    let host;
    let context;
    let wizard;

    before(async () => {
        assert.ok(fs.existsSync(testhost), `no kiv-testhost at ${testhost} (set KIV_TESTHOST)`);
        fs.mkdirSync(artifacts, { recursive: true });
        world = await World.create(repo);
        fs.writeFileSync(path.join(world.checkout, 'kiv_fake.json'), JSON.stringify(FAKE));
        host = await Host.start(testhost, world);
        await host.request('wait-window panel');
        context = await launchBrowser(path.join(world.root, 'chromium'));
        await serveApp(context, host);
        await host.request('menu wizard');
        await host.request('wait-window wizard');
        wizard = await openWindow(context, host, 'wizard', '#wizard');
    });

    after(async () => {
        const lines = wizard?.consoleLines ?? [];
        if (lines.length) {
            console.log(`browser console:\n  ${lines.join('\n  ')}`);
        }
        await tearDown({ context, host, world });
    });

    test('finds kiv, reads its setup status and sets a feature up through a streamed step', async () => {
        const page = wizard;
        const rail = page.getByRole('navigation', { name: 'Set up kiv' });
        await page.getByRole('heading', { name: 'Choose your language' }).waitFor();
        assert.equal(await page.title(), 'Set up kiv');
        await page.getByRole('button', { name: 'Next', exact: true }).click();

        // Discovery found the checkout the hub settings name.
        await page.getByText('● Found kiv-core 0.9.0').waitFor();
        await page.getByText("kiv's hub settings").waitFor();
        const next = page.getByRole('button', { name: 'Next', exact: true });
        await waitFor('Next to be enabled', () => next.isEnabled());
        await next.click();

        // The status came back: the key and about steps offer their forms.
        await page.getByRole('heading', { name: 'Model key' }).waitFor();
        await page.getByLabel('API key').waitFor();
        await page.getByRole('button', { name: 'Skip', exact: true }).click();
        await page.getByRole('heading', { name: 'About you' }).waitFor();
        await page.getByRole('button', { name: 'Skip', exact: true }).click();

        // The feature is chosen by default; it needs no package and no permission.
        await page.getByRole('heading', { name: 'Features' }).waitFor();
        assert.equal(await page.getByRole('checkbox', { name: /^Remote login/ }).isChecked(), true);
        await page.getByRole('button', { name: 'Next', exact: true }).click();
        await page.getByText('The features you chose need no permissions.').waitFor();
        await page.getByRole('button', { name: 'Next', exact: true }).click();

        const card = page.getByRole('region', { name: 'Remote login' });
        await card.getByLabel('User name').fill('ada');
        await card.getByRole('button', { name: 'Set up', exact: true }).click();
        await card.getByText('SSH answers.').waitFor();
        const outcome = card.locator(':scope > .card-head .badge');
        await waitFor('the feature to be on', async () => (await outcome.textContent()) === 'on');
        assert.equal(await card.locator('.run-step .badge').textContent(), 'done');
        assert.equal(await card.getByText('On for me.').count(), 1);
        assert.equal(await card.getByText('Output (1)').count(), 1);
        assert.equal(await card.getByRole('alert').count(), 0);
        await page.screenshot({ path: path.join(artifacts, 'wizard-setup.png'), fullPage: true });

        // The child got the step and its input on standard input, in the page's language.
        const record = fs
            .readFileSync(path.join(world.checkout, 'kiv_fake_steps.jsonl'), 'utf8')
            .trim()
            .split('\n')
            .map((line) => JSON.parse(line))
            .at(-1);
        assert.deepEqual(record.argv, ['setup', 'run', 'remote', '--json']);
        assert.equal(record.lang, 'en');
        assert.deepEqual(JSON.parse(record.stdin), { inputs: { user: 'ada' }, steps: ['ssh'] });

        await page.getByRole('button', { name: 'Next', exact: true }).click();
        await page.getByRole('heading', { name: 'Summary' }).waitFor();
        await waitFor('the summary to be marked done', async () =>
            (await rail.getByRole('button', { name: /Summary/ }).textContent()).includes('done'),
        );
        assert.equal(await rail.getByRole('button', { name: /Feature steps/ }).textContent(), '✓Feature stepsdone');
        await page.getByRole('button', { name: 'Start the hub', exact: true }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Start the hub', exact: true }).isEnabled(), true);
        await page.screenshot({ path: path.join(artifacts, 'wizard.png'), fullPage: true });
    });

    test('runs a step that needs a terminal in the wizard, then goes on with the rest', async () => {
        const page = wizard;
        const steering = path.join(world.checkout, 'kiv_fake.json');
        const needsTerminal = {
            ...FAKE,
            steps: {
                lines: [
                    { event: 'progress', step: 'ssh', label: 'Turn on SSH', status: 'running' },
                    {
                        event: 'needs_ui',
                        feature: 'remote',
                        step: 'ssh',
                        label: 'Answer a question',
                        command: ['interactive', 'ask'],
                    },
                    { event: 'done', ok: true, results: [{ step: 'ssh', status: 'needs_ui' }], pending: ['ssh'] },
                ],
            },
        };
        fs.writeFileSync(steering, JSON.stringify(needsTerminal));

        await page
            .getByRole('navigation', { name: 'Set up kiv' })
            .getByRole('button', { name: /Feature steps/ })
            .click();
        const card = page.getByRole('region', { name: 'Remote login' });
        await card.getByRole('button', { name: 'Run again', exact: true }).click();
        await card.getByRole('heading', { name: 'Answer a question' }).waitFor();
        await card.getByText('kiv interactive ask').waitFor();
        await card.getByRole('button', { name: 'Start', exact: true }).click();

        // The terminal runs the assistant's command under the wizard's label.
        const terminal = card.locator('.wizard-terminal .xterm');
        await terminal.waitFor();
        await waitFor('the question', async () =>
            (await card.locator('.wizard-terminal').textContent()).includes('name?'),
        );
        assert.equal(await page.getByText('A step is running. Wait for it, or cancel it.').count(), 1);
        await terminal.click();
        await page.keyboard.type('Ada');
        await page.keyboard.press('Enter');
        await card.getByText('Finished.').waitFor();
        assert.ok((await card.locator('.wizard-terminal').textContent()).includes('hello Ada'));
        assert.equal(await page.getByText('A step is running. Wait for it, or cancel it.').count(), 0);
        await page.screenshot({ path: path.join(artifacts, 'wizard-terminal.png'), fullPage: true });

        // The check that follows passes.
        fs.writeFileSync(steering, JSON.stringify(FAKE));
        await card.getByRole('button', { name: 'Continue', exact: true }).click();
        await card.getByText('SSH answers.').waitFor();
        const outcome = card.locator(':scope > .card-head .badge');
        await waitFor('the feature to be on', async () => (await outcome.textContent()) === 'on');
        const runs = fs
            .readFileSync(path.join(world.checkout, 'kiv_fake_steps.jsonl'), 'utf8')
            .trim()
            .split('\n')
            .map((line) => JSON.parse(line));
        assert.deepEqual(JSON.parse(runs.at(-1).stdin).steps, ['ssh']);
    });
});
