import { describe, expect, it } from 'vitest';

import { MARK_URL } from './mark';

describe('the app’s mark', () => {
    it('is an SVG data address of the ring and glyph in three layers', () => {
        const prefix = 'data:image/svg+xml,';
        expect(MARK_URL.startsWith(prefix)).toBe(true);
        const svg = new DOMParser().parseFromString(decodeURIComponent(MARK_URL.slice(prefix.length)), 'image/svg+xml')
            .documentElement;
        expect(svg.getAttribute('viewBox')).toBe('0 0 256 256');
        expect(svg.getAttribute('aria-label')).toBe('kiv');
        expect(svg.querySelector('title')!.textContent).toBe('kiv');
        expect(svg.querySelector('feGaussianBlur')!.getAttribute('stdDeviation')).toBe('7');
        const ring = [...svg.querySelectorAll('circle')].map((c) => [
            c.getAttribute('r'),
            c.parentElement!.getAttribute('stroke-width'),
            c.parentElement!.getAttribute('opacity'),
        ]);
        expect(ring).toEqual([
            ['96', '27.65', '0.75'],
            ['96', '11.52', null],
            ['96', '3.92', '0.55'],
        ]);
        const glyph = [...svg.querySelectorAll('path')].map((p) => [
            p.parentElement!.getAttribute('stroke'),
            p.parentElement!.getAttribute('stroke-width'),
        ]);
        expect(glyph).toEqual([
            ['#FFB25C', '32.26'],
            ['#FF7A3D', '13.44'],
            ['#FFF4E0', '5.64'],
        ]);
    });
});
