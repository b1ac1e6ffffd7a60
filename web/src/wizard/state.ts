// The wizard page's own state: language, the step shown, the marks of the
// rail, the chosen features and how each feature's setup went.

import type { Lang } from './texts';

export const STEPS = ['language', 'install', 'key', 'about', 'features', 'permissions', 'setup', 'summary'] as const;

export type StepId = (typeof STEPS)[number];

export type Mark = 'todo' | 'done' | 'skipped' | 'failed';

export type Outcome = 'done' | 'partial' | 'failed' | 'skipped';

export interface WizardState {
    lang: Lang;
    current: StepId;
    marks: Record<StepId, Mark>;
    chosen: string[];
    choiceMade: boolean;
    outcomes: Record<string, Outcome>;
}

export type WizardAction =
    | { type: 'lang'; lang: Lang }
    | { type: 'go'; step: StepId }
    | { type: 'complete'; step: StepId; mark?: Mark }
    | { type: 'skip'; step: StepId }
    | { type: 'choose'; chosen: string[] }
    | { type: 'outcome'; feature: string; outcome: Outcome };

export function stepAfter(step: StepId): StepId {
    const index = STEPS.indexOf(step);
    return STEPS[Math.min(index + 1, STEPS.length - 1)];
}

export function stepBefore(step: StepId): StepId {
    const index = STEPS.indexOf(step);
    return STEPS[Math.max(index - 1, 0)];
}

export function initialWizard(lang: Lang): WizardState {
    return {
        lang,
        current: 'language',
        marks: Object.fromEntries(STEPS.map((step) => [step, 'todo'])) as Record<StepId, Mark>,
        chosen: [],
        choiceMade: false,
        outcomes: {},
    };
}

export function reduceWizard(state: WizardState, action: WizardAction): WizardState {
    switch (action.type) {
        case 'lang':
            return { ...state, lang: action.lang };
        case 'go':
            return { ...state, current: action.step };
        case 'complete':
            return {
                ...state,
                marks: { ...state.marks, [action.step]: action.mark ?? 'done' },
                current: action.step === 'summary' ? 'summary' : stepAfter(action.step),
            };
        case 'skip':
            return { ...state, marks: { ...state.marks, [action.step]: 'skipped' }, current: stepAfter(action.step) };
        case 'choose':
            return { ...state, chosen: action.chosen, choiceMade: true };
        case 'outcome':
            return { ...state, outcomes: { ...state.outcomes, [action.feature]: action.outcome } };
        default:
            return state;
    }
}

/** Turkish when any preferred language of the browser is Turkish, else English. */
export function preferredLang(nav: { languages?: readonly string[]; language?: string }): Lang {
    const list = nav.languages && nav.languages.length > 0 ? nav.languages : nav.language ? [nav.language] : [];
    return list.some((lang) => typeof lang === 'string' && lang.toLowerCase().startsWith('tr')) ? 'tr' : 'en';
}
