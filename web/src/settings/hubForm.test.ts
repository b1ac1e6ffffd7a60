import { describe, expect, it } from 'vitest';

import type { HubSettings } from '../snapshot';
import { hubFormReducer, initialHubForm, type HubFormState } from './hubForm';

const settings = (python: string): HubSettings => ({
    python,
    kiv_home: '/home/me/kiv',
    data_dir: null,
    port: 7877,
    path: null,
    env: { A: '1' },
});

describe('the hub form state', () => {
    it('follows the snapshot until the first edit, and again once saved or discarded', () => {
        let state: HubFormState = initialHubForm(settings('/a/python'));
        expect(state).toMatchObject({ edited: false, form: { python: '/a/python', port: '7877', env: 'A=1' } });

        state = hubFormReducer(state, { type: 'follow', settings: settings('/b/python') });
        expect(state).toMatchObject({ edited: false, form: { python: '/b/python' } });

        // A snapshot applied after the keystroke, whatever order they were
        // queued in, leaves the typed text alone.
        state = hubFormReducer(state, { type: 'edit', key: 'port', value: '80' });
        state = hubFormReducer(state, { type: 'follow', settings: settings('/c/python') });
        expect(state).toMatchObject({ edited: true, form: { python: '/b/python', port: '80' } });

        state = hubFormReducer(state, { type: 'pick', python: '/k/.venv/bin/python', kiv_home: '/k' });
        expect(state).toMatchObject({ edited: true, form: { python: '/k/.venv/bin/python', kiv_home: '/k', port: '80' } });

        state = hubFormReducer(state, { type: 'reset', settings: settings('/d/python') });
        expect(state).toMatchObject({ edited: false, form: { python: '/d/python', kiv_home: '/home/me/kiv', port: '7877' } });
        state = hubFormReducer(state, { type: 'follow', settings: settings('/e/python') });
        expect(state.form.python).toBe('/e/python');
    });
});
