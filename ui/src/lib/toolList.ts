// The tools that open in the preferences window, in the order of its
// navigation column. `label` is the catalog key of the tool's name, which is
// also its window's title.
export interface Tool {
  route: string;
  label: string;
  icon: string;
}

export const toolList: Tool[] = [
  { route: '/contacts', label: 'contacts.title', icon: '📇' },
  { route: '/signatures', label: 'signatures.title', icon: '✒️' },
  { route: '/stationery', label: 'stationery.title', icon: '📄' },
  { route: '/filters', label: 'filters.title', icon: '⚙️' },
  { route: '/labels', label: 'labels.title', icon: '🏷️' },
  { route: '/statistics', label: 'statistics.title', icon: '📊' },
  { route: '/links', label: 'linkHistory.title', icon: '🔗' },
];

export const settingsTool: Tool = { route: '/settings', label: 'settings.title', icon: '🛠️' };
