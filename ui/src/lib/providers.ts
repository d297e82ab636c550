// Ready-made server settings of the common mail providers, and the helpers
// the set-up wizard and the accounts view share.
export interface ServerSettings {
  host: string;
  port: number;
  security: string;
  auth: string;
  username?: string | null;
}

// Whether a side signs in with OAuth2: the kind is compared without letter
// case, as the back end compares it ("OAuth2" in a hand-edited account).
export function usesOAuth2(auth: string | null | undefined): boolean {
  return typeof auth === 'string' && auth.toLowerCase() === 'oauth2';
}

export interface ProviderPreset {
  id: string;
  name: string;
  domains: string[];
  incoming: ServerSettings;
  outgoing: ServerSettings;
}

const imap = (host: string, auth: string): ServerSettings => ({ host, port: 993, security: 'tls', auth });
const smtp = (host: string, auth: string): ServerSettings => ({ host, port: 587, security: 'starttls', auth });

export const providerPresets: ProviderPreset[] = [
  {
    id: 'gmail',
    name: 'Gmail',
    domains: ['gmail.com', 'googlemail.com'],
    incoming: imap('imap.gmail.com', 'app-password'),
    outgoing: smtp('smtp.gmail.com', 'app-password'),
  },
  {
    id: 'icloud',
    name: 'iCloud',
    domains: ['icloud.com', 'me.com', 'mac.com'],
    incoming: imap('imap.mail.me.com', 'app-password'),
    outgoing: smtp('smtp.mail.me.com', 'app-password'),
  },
  {
    id: 'outlook',
    name: 'Outlook',
    domains: ['outlook.com', 'hotmail.com', 'live.com', 'msn.com'],
    incoming: imap('outlook.office365.com', 'oauth2'),
    outgoing: smtp('smtp.office365.com', 'oauth2'),
  },
  {
    id: 'yahoo',
    name: 'Yahoo',
    domains: ['yahoo.com', 'ymail.com', 'rocketmail.com', 'yahoo.co.uk'],
    incoming: imap('imap.mail.yahoo.com', 'app-password'),
    outgoing: smtp('smtp.mail.yahoo.com', 'app-password'),
  },
  {
    id: 'fastmail',
    name: 'Fastmail',
    domains: ['fastmail.com', 'fastmail.fm'],
    incoming: imap('imap.fastmail.com', 'app-password'),
    outgoing: smtp('smtp.fastmail.com', 'app-password'),
  },
];

export function presetById(id: string): ProviderPreset | undefined {
  return providerPresets.find((p) => p.id === id);
}

export function presetForAddress(address: string): ProviderPreset | undefined {
  const text = address.trim().toLowerCase();
  const at = text.indexOf('@');
  if (at < 0) return undefined;
  const rest = text.slice(at + 1);
  const second = rest.indexOf('@');
  const domain = second < 0 ? rest : rest.slice(0, second);
  return providerPresets.find((p) => p.domains.includes(domain));
}

export function oauthProviderForHost(host: string): 'gmail' | 'outlook' | undefined {
  const h = host.toLowerCase();
  if (h.includes('gmail') || h.includes('google')) return 'gmail';
  if (h.includes('outlook') || h.includes('office365') || h.includes('microsoft')) return 'outlook';
  return undefined;
}

export interface WizardChoice {
  id: string;
  name: string;
  icon: string;
  incoming: ServerSettings;
  outgoing: ServerSettings;
  // the catalog key of a hint shown under the choice
  note?: string;
  discovery: boolean;
}

function fromPreset(id: string): { incoming: ServerSettings; outgoing: ServerSettings } {
  const preset = presetById(id)!;
  return { incoming: { ...preset.incoming, username: '' }, outgoing: { ...preset.outgoing, username: '' } };
}

export const CUSTOM_NAME = 'Other / Custom';

export function wizardChoices(): WizardChoice[] {
  return [
    {
      id: 'gmail',
      name: 'Gmail',
      icon: '📧',
      ...fromPreset('gmail'),
      note: 'wizard.noteGmail',
      discovery: false,
    },
    { id: 'outlook', name: 'Outlook / Microsoft 365', icon: '📨', ...fromPreset('outlook'), discovery: false },
    {
      id: 'icloud',
      name: 'iCloud Mail',
      icon: '☁️',
      ...fromPreset('icloud'),
      note: 'wizard.noteIcloud',
      discovery: false,
    },
    {
      id: 'yahoo',
      name: 'Yahoo Mail',
      icon: '📬',
      ...fromPreset('yahoo'),
      note: 'wizard.noteYahoo',
      discovery: false,
    },
    {
      id: 'exchange',
      name: 'Microsoft Exchange',
      icon: '🏢',
      incoming: { host: '', port: 993, security: 'tls', auth: 'password', username: '' },
      outgoing: { host: '', port: 587, security: 'starttls', auth: 'password', username: '' },
      discovery: true,
    },
    {
      id: 'fastmail',
      name: 'Fastmail',
      icon: '⚡',
      ...fromPreset('fastmail'),
      note: 'wizard.noteFastmail',
      discovery: false,
    },
    {
      id: 'custom',
      name: CUSTOM_NAME,
      icon: '⚙️',
      incoming: { host: '', port: 993, security: 'tls', auth: 'password' },
      outgoing: { host: '', port: 587, security: 'starttls', auth: 'password' },
      note: 'wizard.noteCustom',
      discovery: false,
    },
  ];
}

// The account name guessed from an address: the first choice whose
// incoming host holds the domain's first label, else the domain.
export function guessAccountName(email: string, choices: WizardChoice[] = wizardChoices()): string | null {
  const at = email.indexOf('@');
  if (at < 0) return null;
  const domain = email.slice(at + 1);
  const label = domain.split('.')[0];
  if (!label) return domain;
  const choice = choices.find((c) => c.incoming.host !== '' && c.incoming.host.includes(label));
  return choice ? choice.name : domain;
}
