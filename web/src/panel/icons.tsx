// Line icons of the panel: 24 × 24, drawn in the current text colour.

import type { ReactNode } from 'react';

import type { SleepMode } from '../snapshot';

function Icon({ children }: { children: ReactNode }) {
    return (
        <svg
            viewBox="0 0 24 24"
            width="14"
            height="14"
            fill="none"
            stroke="currentColor"
            strokeWidth="1.9"
            strokeLinecap="round"
            strokeLinejoin="round"
            aria-hidden="true"
            focusable="false"
        >
            {children}
        </svg>
    );
}

export function MoonIcon() {
    return (
        <Icon>
            <path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5Z" />
        </Icon>
    );
}

export function PlugIcon() {
    return (
        <Icon>
            <path d="M9 3v5M15 3v5M6 8h12v3a6 6 0 0 1-12 0V8ZM12 17v4" />
        </Icon>
    );
}

export function LaptopIcon() {
    return (
        <Icon>
            <path d="M5 5h14v10H5zM2.5 19h19" />
        </Icon>
    );
}

export function PaperPlaneIcon() {
    return (
        <Icon>
            <path d="M21 3 3 10.5l7 2.5 2.5 7L21 3ZM10 13l5-5" />
        </Icon>
    );
}

export function WarningIcon() {
    return (
        <Icon>
            <path d="M12 3.5 2.5 20h19L12 3.5ZM12 10v4.5M12 17.5v.01" />
        </Icon>
    );
}

export function PadlockIcon() {
    return (
        <Icon>
            <path d="M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3" />
        </Icon>
    );
}

export const MODE_ICONS: Record<SleepMode, () => ReactNode> = {
    normal: MoonIcon,
    keep_awake_on_ac: PlugIcon,
    keep_awake_lid_closed: LaptopIcon,
};
