// The app's mark as an SVG data address, for the chat window's first-run
// page and the setup wizard: a glowing ring with a prompt chevron inside.

const RING = '<circle cx="128" cy="128" r="96"/>';
const GLYPH = '<path d="M100 92 L146 128 L100 164"/>';

const SVG =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256" role="img" aria-label="kiv">' +
    '<title>kiv</title>' +
    '<defs>' +
    '<linearGradient id="ring" gradientUnits="userSpaceOnUse" x1="32" y1="32" x2="224" y2="224">' +
    '<stop offset="0" stop-color="#FF2E63"/><stop offset="1" stop-color="#FF7A3D"/>' +
    '</linearGradient>' +
    '<filter id="glow" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="7"/></filter>' +
    '</defs>' +
    '<g fill="none" stroke-linecap="round" stroke-linejoin="round">' +
    // The glow: wide blurred copies.
    `<g filter="url(#glow)"><g stroke="url(#ring)" stroke-width="27.65" opacity="0.75">${RING}</g>` +
    `<g stroke="#FFB25C" stroke-width="32.26" opacity="0.85">${GLYPH}</g></g>` +
    // The solid strokes.
    `<g stroke="url(#ring)" stroke-width="11.52">${RING}</g>` +
    `<g stroke="#FF7A3D" stroke-width="13.44">${GLYPH}</g>` +
    // The highlight.
    `<g stroke="#FFF4E0" stroke-width="3.92" opacity="0.55">${RING}</g>` +
    `<g stroke="#FFF4E0" stroke-width="5.64">${GLYPH}</g>` +
    '</g></svg>';

export const MARK_URL = `data:image/svg+xml,${encodeURIComponent(SVG)}`;

export default MARK_URL;
