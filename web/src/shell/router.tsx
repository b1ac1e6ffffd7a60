// The router: every window loads the same page and the URL's hash picks the
// view. Each view is its own chunk, loaded on demand with what it needs.

import { StrictMode, createElement, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';

import { isInApp } from '../ipc/transport';

export type Route = 'chat' | 'wizard' | 'panel' | 'settings';

/** The view for a location hash; anything unrecognised is the settings window. */
export function routeFor(hash: string): Route {
    switch (hash) {
        case '#chat':
            return 'chat';
        case '#wizard':
            return 'wizard';
        case '#panel':
            return 'panel';
        default:
            return 'settings';
    }
}

export async function loadSettingsOrPanel(panel: boolean): Promise<ComponentType> {
    if (panel) {
        return (await import('../panel/Panel')).default;
    }
    return (await import('../settings/App')).default;
}

export async function startFrontEnd(): Promise<void> {
    const root = document.getElementById('root') as HTMLElement;
    const route = routeFor(window.location.hash);

    if (route === 'chat') {
        const [chat, terminal] = await Promise.all([import('../chat/Chat'), import('../terminal/terminal')]);
        // The context menu belongs to the terminal widget only.
        document.addEventListener('contextmenu', (event) => {
            if (terminal.shouldBlockContextMenu(event.target)) {
                event.preventDefault();
            }
        });
        createRoot(root).render(createElement(chat.default));
        return;
    }

    if (route === 'wizard') {
        const wizard = await import('../wizard/Wizard');
        createRoot(root).render(createElement(wizard.default));
        return;
    }

    const panel = route === 'panel';
    document.documentElement.classList.toggle('material', panel && isInApp());
    const View = await loadSettingsOrPanel(panel);
    createRoot(root).render(
        <StrictMode>
            <View />
        </StrictMode>,
    );
}
