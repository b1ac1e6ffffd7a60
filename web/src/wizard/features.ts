// The rules of the assistant's features: what is chosen by default, what a
// choice pulls in or drops, what to install, which permissions to ask for,
// and how a feature's own setup steps are picked, filled in and judged.

import { object, text, texts, type JsonObject } from './runs';
import type { Outcome } from './state';

export interface FeatureInput {
    name: string;
    label: string;
    secret: boolean;
    default?: string;
}

export interface FeatureStep {
    id: string;
    label: string;
    optional: boolean;
    inputs: FeatureInput[];
}

export interface FeaturePermission {
    id: string;
    label: string;
}

export interface Feature {
    id: string;
    label: string;
    description: string;
    state: string;
    available: boolean;
    unavailable_reason?: string;
    advanced: boolean;
    default: boolean;
    package?: unknown;
    installed: boolean;
    permissions: FeaturePermission[];
    requires: string[];
    configured: boolean;
    steps: FeatureStep[];
}

export interface WizardStatus extends JsonObject {
    config?: unknown;
    home?: unknown;
    about?: unknown;
    platform?: unknown;
    install?: unknown;
    features?: unknown;
}

function readInput(value: unknown): FeatureInput | undefined {
    const input = object(value);
    const name = text(input?.name);
    if (!input || name === undefined) {
        return undefined;
    }
    return {
        name,
        label: text(input.label) ?? name,
        secret: input.secret === true,
        default: text(input.default),
    };
}

function readStep(value: unknown): FeatureStep | undefined {
    const step = object(value);
    const id = text(step?.id);
    if (!step || id === undefined) {
        return undefined;
    }
    return {
        id,
        label: text(step.label) ?? id,
        optional: step.optional === true,
        inputs: (Array.isArray(step.inputs) ? step.inputs : []).map(readInput).filter((i) => i !== undefined),
    };
}

function readFeature(value: unknown): Feature | undefined {
    const feature = object(value);
    const id = text(feature?.id);
    if (!feature || id === undefined) {
        return undefined;
    }
    const permissions = (Array.isArray(feature.permissions) ? feature.permissions : [])
        .map(object)
        .filter((p) => p !== undefined && typeof p.id === 'string')
        .map((p) => ({ id: p!.id as string, label: text(p!.label) ?? (p!.id as string) }));
    return {
        id,
        label: text(feature.label) ?? id,
        description: text(feature.description) ?? '',
        state: text(feature.state) ?? 'available',
        available: feature.available === true,
        unavailable_reason: text(feature.unavailable_reason),
        advanced: feature.advanced === true,
        default: feature.default === true,
        package: feature.package ?? undefined,
        installed: feature.installed === true,
        permissions,
        requires: texts(feature.requires) ?? [],
        configured: feature.configured === true,
        steps: (Array.isArray(feature.steps) ? feature.steps : []).map(readStep).filter((s) => s !== undefined),
    };
}

/** The features of a status, in its order; entries without an id are left out. */
export function featuresOf(status: WizardStatus | null | undefined): Feature[] {
    if (!status || !Array.isArray(status.features)) {
        return [];
    }
    return status.features.map(readFeature).filter((f) => f !== undefined);
}

export function defaultChoice(status: WizardStatus, firstRun: boolean): string[] {
    if (!firstRun) {
        return [];
    }
    return featuresOf(status)
        .filter((f) => f.available && f.state !== 'done' && (f.default || f.id === 'app'))
        .map((f) => f.id);
}

export interface FeatureRow {
    id: string;
    label: string;
    description: string;
    state: string;
    checked: boolean;
    locked: boolean;
    unavailableReason?: string;
    advanced: boolean;
    permissions: string[];
    requires: string[];
}

export function featureRows(status: WizardStatus, chosen: string[]): FeatureRow[] {
    const features = featuresOf(status);
    const labels = new Map(features.map((f) => [f.id, f.label]));
    return features.map((f) => ({
        id: f.id,
        label: f.label,
        description: f.description,
        state: f.state,
        checked: f.state === 'done' || chosen.includes(f.id),
        locked: !f.available || f.state === 'done',
        unavailableReason: f.available ? undefined : f.unavailable_reason,
        advanced: f.advanced,
        permissions: f.permissions.map((p) => p.label),
        requires: f.requires.map((id) => labels.get(id) ?? id),
    }));
}

export function toggleFeature(status: WizardStatus, chosen: string[], id: string): string[] {
    const features = featuresOf(status);
    const byId = new Map(features.map((f) => [f.id, f]));
    const feature = byId.get(id);
    if (!feature || !feature.available || feature.state === 'done') {
        return chosen;
    }
    const set = new Set(chosen);
    const stack = [id];
    if (set.has(id)) {
        // Everything that needs the feature, directly or through others, goes with it.
        while (stack.length > 0) {
            const gone = stack.pop()!;
            set.delete(gone);
            for (const other of features) {
                if (set.has(other.id) && other.requires.includes(gone)) {
                    stack.push(other.id);
                }
            }
        }
    } else {
        while (stack.length > 0) {
            const wanted = byId.get(stack.pop()!);
            if (wanted && wanted.available && wanted.state !== 'done' && !set.has(wanted.id)) {
                set.add(wanted.id);
                stack.push(...wanted.requires);
            }
        }
    }
    return features.map((f) => f.id).filter((fid) => set.has(fid));
}

export function packagesToInstall(status: WizardStatus, chosen: string[]): string[] {
    return featuresOf(status)
        .filter(
            (f) =>
                chosen.includes(f.id) && f.available && f.package !== undefined && f.package !== null && !f.installed,
        )
        .map((f) => f.id);
}

export function featuresInUse(status: WizardStatus, chosen: string[]): Feature[] {
    return featuresOf(status).filter((f) => f.available && (f.state === 'done' || chosen.includes(f.id)));
}

export interface NeededPermission {
    id: string;
    label: string;
    features: string[];
}

export const PERMISSION_ORDER = ['camera', 'notifications', 'microphone'] as const;

export function permissionsNeeded(status: WizardStatus, chosen: string[]): NeededPermission[] {
    const needed = new Map<string, NeededPermission>();
    for (const feature of featuresInUse(status, chosen)) {
        for (const permission of feature.permissions) {
            let entry = needed.get(permission.id);
            if (!entry) {
                entry = { id: permission.id, label: permission.label, features: [] };
                needed.set(permission.id, entry);
            }
            entry.features.push(feature.label);
        }
    }
    return PERMISSION_ORDER.map((id) => needed.get(id)).filter((p) => p !== undefined);
}

export type SummaryState = 'on' | Outcome | 'not_chosen';

export function summaryState(feature: Feature, chosen: string[], outcomes: Record<string, Outcome>): SummaryState {
    if (feature.state === 'done' || feature.configured) {
        return 'on';
    }
    const outcome = outcomes[feature.id];
    if (outcome) {
        return outcome;
    }
    return chosen.includes(feature.id) ? 'skipped' : 'not_chosen';
}

// ---- a feature's own setup steps -------------------------------------------------

export type SetupKind = 'this_app' | 'app_autostart' | 'run' | 'nothing';

export function setupKind(status: WizardStatus, feature: Feature): SetupKind {
    if (feature.id === 'app') {
        return 'this_app';
    }
    if (feature.id === 'autostart' && status.platform === 'darwin') {
        return 'app_autostart';
    }
    return feature.steps.length > 0 ? 'run' : 'nothing';
}

export function defaultPicks(feature: Feature): string[] {
    return feature.steps.filter((s) => !s.optional).map((s) => s.id);
}

/** The starting values: the default of the last input of each name. */
export function defaultValues(feature: Feature): Record<string, string> {
    const values: Record<string, string> = {};
    for (const step of feature.steps) {
        for (const input of step.inputs) {
            values[input.name] = input.default ?? '';
        }
    }
    return values;
}

export function inputFields(feature: Feature, stepIds: string[]): FeatureInput[] {
    const seen = new Set<string>();
    const fields: FeatureInput[] = [];
    for (const step of feature.steps) {
        if (!stepIds.includes(step.id)) {
            continue;
        }
        for (const input of step.inputs) {
            if (!seen.has(input.name)) {
                seen.add(input.name);
                fields.push(input);
            }
        }
    }
    return fields;
}

export function inputsToSend(
    feature: Feature,
    stepIds: string[],
    values: Record<string, string>,
): Record<string, string> {
    const names = new Set(inputFields(feature, stepIds).map((input) => input.name));
    const out: Record<string, string> = {};
    for (const [name, value] of Object.entries(values)) {
        if (names.has(name) && value.trim() !== '') {
            out[name] = value;
        }
    }
    return out;
}

export function pendingAfter(pending: string[], step: string, choice: 'done' | 'skip'): string[] {
    return choice === 'skip' && pending[0] === step ? pending.slice(1) : pending;
}

export function runOutcome(results: JsonObject[], skipped: boolean): Outcome {
    if (results.some((result) => result.status === 'failed')) {
        return 'failed';
    }
    return skipped ? 'partial' : 'done';
}

export function formatValue(value: unknown): string {
    if (typeof value === 'boolean') {
        return value ? '✓' : '–';
    }
    if (Array.isArray(value)) {
        return value.map(formatValue).join(', ');
    }
    if (value !== null && typeof value === 'object') {
        return JSON.stringify(value);
    }
    return String(value);
}

export const PHONE_KEYS = ['host', 'ip', 'user', 'port', 'mosh', 'startup', 'keys'] as const;
