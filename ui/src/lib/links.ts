// Addresses the program opens in the desktop's browser.
export const SOURCE_REPOSITORY_URL = 'https://github.com/quorvanta/larkwhistle';
export const DONATE_PAYPAL_URL = 'https://www.paypal.com/donate/?hosted_button_id=LARKWHISTLE';
export const DONATE_CARD_URL = 'https://donate.stripe.com/larkwhistle';
export const LICENSE_URL = 'https://www.gnu.org/licenses/gpl-3.0.html';
export const DOCUMENTATION_URL = 'https://github.com/quorvanta/larkwhistle/wiki';
