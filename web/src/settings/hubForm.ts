// The hub settings form's state: the fields, and whether the user has begun
// editing them. One reducer holds both, so an update from the snapshot is
// decided against the edited flag as it stands when it is applied: a
// keystroke that lands while the update is pending wins by construction.

import { hubFormFromSettings, type HubForm } from '../format';
import type { HubSettings } from '../snapshot';

export interface HubFormState {
    form: HubForm;
    edited: boolean;
}

export type HubFormAction =
    /** The user typed in a field. */
    | { type: 'edit'; key: keyof HubForm; value: string }
    /** The user picked a kiv checkout: its Python and home. */
    | { type: 'pick'; python: string; kiv_home: string }
    /** The snapshot's settings: taken only while the user is not editing. */
    | { type: 'follow'; settings: HubSettings }
    /** Saved or discarded: the form shows these settings, unedited. */
    | { type: 'reset'; settings: HubSettings };

export function initialHubForm(settings: HubSettings): HubFormState {
    return { form: hubFormFromSettings(settings), edited: false };
}

export function hubFormReducer(state: HubFormState, action: HubFormAction): HubFormState {
    switch (action.type) {
        case 'edit':
            return { form: { ...state.form, [action.key]: action.value }, edited: true };
        case 'pick':
            return { form: { ...state.form, python: action.python, kiv_home: action.kiv_home }, edited: true };
        case 'follow':
            return state.edited ? state : { form: hubFormFromSettings(action.settings), edited: false };
        case 'reset':
            return { form: hubFormFromSettings(action.settings), edited: false };
    }
}
