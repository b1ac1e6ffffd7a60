import { describe, expect, it } from 'vitest';

import { initialWizard, preferredLang, reduceWizard, type WizardAction, type WizardState } from './state';

describe('reduceWizard', () => {
    const start = initialWizard('en');
    const at = (current: WizardState['current']): WizardState => ({ ...start, current });

    it('starts on the language step with every mark todo', () => {
        expect(start.current).toBe('language');
        expect(Object.values(start.marks)).toEqual(Array(8).fill('todo'));
        expect(start.chosen).toEqual([]);
        expect(start.choiceMade).toBe(false);
    });

    it.each<[string, WizardState, WizardAction, Partial<WizardState>]>([
        ['lang', start, { type: 'lang', lang: 'tr' }, { lang: 'tr' }],
        ['go', start, { type: 'go', step: 'setup' }, { current: 'setup' }],
        [
            'complete moves on from where it is completed',
            at('key'),
            { type: 'complete', step: 'install' },
            { current: 'key', marks: { ...start.marks, install: 'done' } },
        ],
        [
            'complete with a mark',
            at('features'),
            { type: 'complete', step: 'features', mark: 'failed' },
            { current: 'permissions', marks: { ...start.marks, features: 'failed' } },
        ],
        [
            'complete summary stays on summary',
            at('summary'),
            { type: 'complete', step: 'summary' },
            { current: 'summary', marks: { ...start.marks, summary: 'done' } },
        ],
        [
            'skip',
            at('about'),
            { type: 'skip', step: 'about' },
            { current: 'features', marks: { ...start.marks, about: 'skipped' } },
        ],
        ['choose', start, { type: 'choose', chosen: ['a', 'b'] }, { chosen: ['a', 'b'], choiceMade: true }],
        [
            'outcome',
            { ...start, outcomes: { a: 'failed' } },
            { type: 'outcome', feature: 'b', outcome: 'partial' },
            { outcomes: { a: 'failed', b: 'partial' } },
        ],
    ])('%s', (_name, state, action, change) => {
        expect(reduceWizard(state, action)).toEqual({ ...state, ...change });
    });
});

describe('preferredLang', () => {
    it.each<[{ languages?: string[]; language?: string }, string]>([
        [{ languages: ['en-US', 'TR'] }, 'tr'],
        [{ languages: ['tr-TR'] }, 'tr'],
        [{ languages: ['de', 'Tr-cy'] }, 'tr'],
        [{ languages: ['en-US', 'de'] }, 'en'],
        [{ languages: ['ptr'] }, 'en'],
        [{ language: 'tr' }, 'tr'],
        [{ language: 'en-GB' }, 'en'],
        [{}, 'en'],
    ])('%j opens in %s', (nav, lang) => {
        expect(preferredLang(nav)).toBe(lang);
    });
});
