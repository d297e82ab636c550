// The line written when a component fails: the component's name, the phase
// and up to five ancestors, nearest first.

export interface ComponentInfo {
  name?: string;
  registeredName?: string;
  file?: string;
}

export function componentName(component: ComponentInfo | null | undefined): string {
  if (!component) return 'no component';
  if (component.name) return component.name;
  if (component.registeredName) return component.registeredName;
  if (component.file) {
    const at = component.file.indexOf('src/');
    return at >= 0 ? component.file.slice(at) : component.file;
  }
  return 'an unnamed component';
}

export function componentErrorLine(
  component: ComponentInfo | null | undefined,
  phase: string,
  ancestors: (ComponentInfo | null | undefined)[] = [],
): string {
  const chain = ancestors.slice(0, 5).map(componentName).join(' ← ');
  return `Error in ${componentName(component)} (${phase})${chain ? ` — inside ${chain}` : ''}:`;
}

export function reportComponentError(
  error: unknown,
  component: ComponentInfo | null | undefined,
  phase: string,
  ancestors: (ComponentInfo | null | undefined)[] = [],
): void {
  console.error(componentErrorLine(component, phase, ancestors), error);
}
