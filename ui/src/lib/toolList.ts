// The tools that open in the preferences window, in the order of its
// navigation column. Labels and window titles are fixed English texts.
export interface Tool {
  route: string;
  label: string;
  icon: string;
}

export const toolList: Tool[] = [
  { route: '/contacts', label: 'Address Book', icon: '📇' },
  { route: '/signatures', label: 'Signatures', icon: '✒️' },
  { route: '/stationery', label: 'Stationery', icon: '📄' },
  { route: '/filters', label: 'Filters', icon: '⚙️' },
  { route: '/labels', label: 'Labels', icon: '🏷️' },
  { route: '/statistics', label: 'Mail Statistics', icon: '📊' },
  { route: '/links', label: 'Link History', icon: '🔗' },
];

export const settingsTool: Tool = { route: '/settings', label: 'Preferences', icon: '🛠️' };
