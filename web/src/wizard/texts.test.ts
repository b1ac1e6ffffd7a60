import { describe, expect, it } from 'vitest';

import { en, tr, translatorFor } from './texts';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();

describe('the wizard catalogs', () => {
    it('hold the same 187 keys, with the same placeholders in both languages', () => {
        expect(Object.keys(en)).toHaveLength(187);
        expect(Object.keys(tr).sort()).toEqual(Object.keys(en).sort());
        for (const key of Object.keys(en) as Array<keyof typeof en>) {
            expect(placeholders(tr[key]), key).toEqual(placeholders(en[key]));
        }
    });

    it('leave only the state "available" empty, so it shows no badge', () => {
        const empty = (catalog: Record<string, string>) =>
            Object.entries(catalog)
                .filter(([, text]) => text === '')
                .map(([key]) => key);
        expect(empty(en)).toEqual(['features.state.available']);
        expect(empty(tr)).toEqual(['features.state.available']);
    });

    it.each([
        ['app.title', 'Set up kiv', "kiv'i kur"],
        ['step.about', 'About you', 'Senin hakkında'],
        ['mark.failed', 'needs a look', 'bakılmalı'],
        [
            'nav.busy',
            'A step is running. Wait for it, or cancel it.',
            'Bir adım çalışıyor. Bitmesini bekle ya da iptal et.',
        ],
        ['install.via', 'Found through', 'Bulunma yolu'],
        ['install.kind.settings', "kiv's hub settings", "kiv'in hub ayarları"],
        ['install.kind.checkout', 'a kiv checkout', 'bir kiv kaynak kopyası (checkout)'],
        ['features.needs', 'Asks for: {permissions}', 'İstediği izinler: {permissions}'],
        ['permissions.access.unsupported', 'Linux does not ask apps for this permission', "Linux'ta bu izin sorulmaz"],
        ['setup.autostart.done', 'The hub runs, and kiv opens when you log in.', 'Hub çalışıyor; oturum açtığında kiv açılır.'],
        ['setup.status.needs_ui', 'needs you', 'seni bekliyor'],
        ['setup.terminal.failed', 'It did not finish (exit code {code}).', 'Tamamlanmadı ({code} çıkış kodu).'],
        ['summary.chosen', 'not chosen', 'seçilmedi'],
    ])('%s reads as given', (key, english, turkish) => {
        expect(translatorFor('en')(key)).toBe(english);
        expect(translatorFor('tr')(key)).toBe(turkish);
    });
});

describe('translatorFor', () => {
    it('fills placeholders named among the values and leaves the others', () => {
        expect(translatorFor('en')('common.exit', { code: 2 })).toBe('It ended with exit code 2.');
        expect(translatorFor('tr')('common.exit', { code: 2 })).toBe('2 çıkış koduyla bitti.');
        expect(translatorFor('en')('common.exit', { other: 1 })).toBe('It ended with exit code {code}.');
        expect(translatorFor('en')('common.exit')).toBe('It ended with exit code {code}.');
        expect(translatorFor('en')('telegram.paired', { name: '{name}' })).toBe('Paired with {name}.');
    });

    it('reads English for any language but Turkish, and for a key Turkish lacks', () => {
        expect(translatorFor('de')('nav.back')).toBe('Back');
        expect(translatorFor('TR')('nav.back')).toBe('Back');
        expect(translatorFor('tr')('nav.back')).toBe('Geri');
        expect(translatorFor('tr')('no.such.key')).toBe('no.such.key');
    });
});
