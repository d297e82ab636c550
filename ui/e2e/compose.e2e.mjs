// The composer end to end in the real program through WebKitWebDriver,
// against a Dovecot and an SMTP server the test starts on 127.0.0.1: a new
// message typed and sent arrives at the SMTP server and in Sent; a reply
// quotes the message, carries In-Reply-To and marks the original answered;
// reply all; a forward takes the original's attachment along; Markdown with
// its preview and rich HTML with bold and a link are sent as HTML; a file
// chosen through the native dialog is attached; a saved draft is reopened
// from Drafts and sent; closing with changes asks; a mailto link given to
// the running program opens a composer with its fields.
// Screenshots go to the folder given.
//   node compose.e2e.mjs <program> <xkeys helper> <screenshot folder>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { checks, doubleClickAlone } from './driver.mjs';
import { mailstore, serverFlags } from './peers.mjs';
import { LONG, startWithAccount } from './withAccount.mjs';

const [program, xkeys, shots] = process.argv.slice(2);
if (!program || !xkeys || !shots) {
  console.error('usage: compose.e2e.mjs <program> <xkeys helper> <screenshot folder>');
  process.exit(2);
}
fs.mkdirSync(shots, { recursive: true });

const result = checks();
const check = result.check;

const PLAIN = [
  'From: Bob Sender <bob@example.test>',
  'To: alice@example.test, carol@example.test',
  'Cc: dave@example.test, ALICE@example.test',
  'Subject: Plans for Friday',
  'Date: Thu, 17 Dec 2026 10:00:00 +0000',
  'Message-ID: <plans.1@example.test>',
  '',
  'Shall we meet at noon?',
  'Bob',
  '',
].join('\r\n');

const WITH_ATTACHMENT = [
  'From: Erin Files <erin@example.test>',
  'To: alice@example.test',
  'Subject: The report',
  'Date: Thu, 17 Dec 2026 11:00:00 +0000',
  'Message-ID: <report.1@example.test>',
  'MIME-Version: 1.0',
  'Content-Type: multipart/mixed; boundary="b1"',
  '',
  '--b1',
  'Content-Type: text/html; charset=utf-8',
  '',
  '<html><body><p>Here is <b>the report</b>.</p></body></html>',
  '--b1',
  'Content-Type: text/plain; name="report.txt"',
  'Content-Disposition: attachment; filename="report.txt"',
  '',
  'Quarterly numbers.',
  '--b1--',
  '',
].join('\r\n');

// A remote image on a closed loopback port: nothing leaves the machine.
const WITH_IMAGE = [
  'From: Pia Pictures <pia@example.test>',
  'To: alice@example.test',
  'Subject: Pictures',
  'Date: Thu, 17 Dec 2026 12:00:00 +0000',
  'Message-ID: <pictures.1@example.test>',
  'MIME-Version: 1.0',
  'Content-Type: text/html; charset=utf-8',
  '',
  '<html><body><p>Look at this:</p><img src="https://127.0.0.1:1/garden.png" alt="garden"></body></html>',
  '',
].join('\r\n');

let started;
try {
  started = await startWithAccount(
    program,
    shots,
    'compose',
    (imaps, ca, peers) => {
      const plain = path.join(peers, 'plain.eml');
      const report = path.join(peers, 'report.eml');
      fs.writeFileSync(plain, PLAIN);
      fs.writeFileSync(report, WITH_ATTACHMENT);
      const pictures = path.join(peers, 'pictures.eml');
      fs.writeFileSync(pictures, WITH_IMAGE);
      mailstore(imaps, ca, 'bulk', 'Sent', '0');
      mailstore(imaps, ca, 'bulk', 'Drafts', '0');
      mailstore(imaps, ca, 'append', 'INBOX', plain, report, path.join(peers, 'pictures.eml'));
    },
    // the one instance, so that a second launch hands its mailto link over
    (home, env) => (env.LARKWHISTLE_AUTOMATION_SINGLE_INSTANCE = '1'),
    { smtp: true, dialogAnswers: true },
  );
  const { session, env, accountId, imaps, ca, peers, smtpDir } = started;
  const { browser, shot, inPage, invoke, switchTo } = session;

  // ---- helpers --------------------------------------------------------

  const sentMail = () => {
    const dir = path.join(smtpDir, 'messages');
    if (!fs.existsSync(dir)) return [];
    return fs
      .readdirSync(dir)
      .filter((f) => f.endsWith('.eml'))
      .sort()
      .map((f) => fs.readFileSync(path.join(dir, f), 'utf8'));
  };
  // A sent message with its parts decoded (base64 and quoted-printable), so
  // that checks read the words and markup as written.
  const decoded = (raw) =>
    raw.replace(
      /(Content-Transfer-Encoding: *(base64|quoted-printable)\r?\n(?:[^\r\n]+\r?\n)*\r?\n)([\s\S]*?)(?=\r?\n--|$)/gi,
      (whole, head, kind, body) =>
        head +
        (kind.toLowerCase() === 'base64'
          ? Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8')
          : Buffer.from(
              body.replace(/=\r?\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))),
              'latin1',
            ).toString('utf8')),
    );
  // The `nth` message with the subject (counting from 1).
  const arrived = async (subject, what, nth = 1) => {
    let found = null;
    await browser
      .waitUntil(
        async () => {
          const all = sentMail().filter((m) => m.includes(`Subject: ${subject}`));
          found = all.length >= nth ? decoded(all[nth - 1]) : null;
          return found !== null;
        },
        { timeout: LONG, interval: 300 },
      )
      .catch(() => {});
    check(found !== null, what);
    if (found === null) {
      const banner = await inPage(() => document.querySelector('.composer .banner.error')?.textContent ?? null).catch(() => null);
      if (banner) console.log(`the composer says: ${banner}`);
    }
    return found ?? '';
  };
  const untilServer = async (folder, test, what) => {
    const ok = await browser
      .waitUntil(async () => test(serverFlags(imaps, ca, folder)), { timeout: LONG, interval: 500 })
      .then(() => true)
      .catch(() => false);
    check(ok, what);
  };
  const windowCount = async () => (await browser.getWindowHandles()).length;
  const toMain = () => switchTo('main');
  // Opens a composer with `start` (run in the main window) and switches to it.
  const composer = async (start) => {
    await toMain();
    const before = await windowCount();
    await start();
    await browser.waitUntil(async () => (await windowCount()) > before, { timeout: LONG, timeoutMsg: 'no compose window' });
    await switchTo('compose');
    await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), {
      timeout: LONG,
      timeoutMsg: 'the composer did not load',
    });
    const state = await inPage(() => ({ at: location.href, fields: !!document.querySelector('.composer .fields') }));
    if (!state.fields) {
      console.log(`note: the composer at ${state.at} has no draft`);
      await shot('compose-no-draft');
    }
  };
  const untilClosed = async (what) => {
    await toMain();
    const ok = await browser
      .waitUntil(async () => (await windowCount()) === 1, { timeout: LONG, interval: 200 })
      .then(() => true)
      .catch(() => false);
    check(ok, what);
  };
  const field = (selector) => browser.$(`.composer ${selector}`);
  // WebKitWebDriver now and then refuses keys sent to a second window with
  // an "unknown error"; after a few tries the text goes in the way a paste
  // would put it, with the input event the page listens to.
  const typeInto = async (selector, text) => {
    const el = await field(selector);
    await el.click();
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        await el.addValue(text.replace(/\n/g, '\uE007'));
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 300));
      }
    }
    console.log(`note: typed into ${selector} through the page`);
    await inPage(
      (selector, text) => {
        const target = document.querySelector(`.composer ${selector}`);
        target.focus();
        if (target.isContentEditable) document.execCommand('insertText', false, text);
        else {
          target.value += text;
          target.dispatchEvent(new Event('input', { bubbles: true }));
        }
      },
      selector,
      text,
    );
  };
  const clickSend = async () => (await field('button.send-button')).click();
  const rowOf = (subject) =>
    inPage(
      (s) =>
        [...document.querySelectorAll('.message-list .message-row')].find((r) => r.querySelector('.subject')?.textContent === s)
          ?.dataset.messageId ?? null,
      subject,
    );
  const untilRow = async (subject) => {
    await browser.waitUntil(async () => (await rowOf(subject)) !== null, { timeout: LONG, timeoutMsg: `no row ${subject}` });
    return browser.$(`.message-list .message-row[data-message-id="${await rowOf(subject)}"] .cell-subject`);
  };
  const openMessage = async (subject) => {
    await toMain();
    await (await untilRow(subject)).click();
    await browser.waitUntil(() => inPage((s) => document.querySelector('.message-preview h2')?.textContent === s, subject), {
      timeout: LONG,
      timeoutMsg: `${subject} is not shown`,
    });
  };
  // The main window's toggle: every window follows.
  const setTheme = async (theme) => {
    await toMain();
    const dark = await inPage(() => document.documentElement.classList.contains('dark'));
    if (dark !== (theme === 'dark')) await (await browser.$('button[aria-label="Toggle theme"]')).click();
    await switchTo('compose');
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (theme === 'dark'), {
      timeout: LONG,
      timeoutMsg: `the composer is not ${theme}`,
    });
  };

  const inbox = await browser.$(`[data-mailbox-id="${accountId}:INBOX"]`);
  await inbox.waitForDisplayed({ timeout: LONG });
  await inbox.click();
  await untilRow('Plans for Friday');

  // ---- a new message ----------------------------------------------------

  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  check(await (await field('input[aria-label="To:"]')).isFocused(), 'a new message puts the focus in To');
  await typeInto('input[aria-label="To:"]', 'Zed Receiver <zed@example.test>');
  await typeInto('input.subject', 'Hello from the composer');
  await typeInto('textarea.body-text', 'First line\nSecond line');
  check((await browser.getTitle()) === 'Hello from the composer - New Message', 'the window title follows the subject');
  await shot('compose-plain-light');
  await setTheme('dark');
  await shot('compose-plain-dark');
  await setTheme('light');
  await clickSend();
  const plainSent = await arrived('Hello from the composer', 'New → type → Send arrives at the SMTP server');
  check(/^To: Zed Receiver <zed@example\.test>/m.test(plainSent), 'the message goes to the typed recipient');
  check(plainSent.includes('Second line'), 'the body is sent');
  await untilClosed('the compose window closes after sending');
  await untilServer('Sent', (m) => m.has('Hello from the composer'), 'the sent message is filed in Sent');

  // ---- reply, reply all ---------------------------------------------------

  await openMessage('Plans for Friday');
  await composer(async () => (await browser.$('.message-preview button[title="Reply"]')).click());
  // A text message reaches the front end with an HTML form of its text too,
  // so its reply quotes it in the rich editor.
  const replyQuote = await inPage(() => document.querySelector('.composer .html-editor blockquote')?.textContent ?? '');
  check(replyQuote.includes('Shall we meet at noon?'), 'a reply quotes the message');
  check(
    (await inPage(() => document.querySelector('.composer .html-editor > div')?.textContent ?? '')).endsWith('bob@example.test wrote:'),
    'the quote is introduced by who wrote it',
  );
  check((await (await field('input.subject')).getValue()) === 'Re: Plans for Friday', 'a reply gets "Re: "');
  check((await (await field('input[aria-label="To:"]')).getValue()) === 'Bob Sender <bob@example.test>', 'a reply goes to the sender');
  check(await inPage(() => document.activeElement?.classList.contains('html-editor') ?? false), 'a reply puts the focus in the body');
  await typeInto('.html-editor', 'Noon is fine.');
  await clickSend();
  const reply = await arrived('Re: Plans for Friday', 'the reply arrives at the SMTP server');
  check(/^In-Reply-To: <plans\.1@example\.test>/m.test(reply), 'the reply carries In-Reply-To');
  check(reply.includes('Noon is fine.') && reply.includes('Shall we meet at noon?'), 'the reply carries the new words and the quote');
  await untilClosed('the reply window closes');
  await untilServer('INBOX', (m) => (m.get('Plans for Friday') ?? '').includes('\\Answered'), 'the original shows as answered on the server');

  await openMessage('Plans for Friday');
  await composer(async () => (await browser.$('.message-preview button[title="Reply All"]')).click());
  const cc = await (await field('input[aria-label="Cc:"]')).getValue();
  check(cc === 'carol@example.test, dave@example.test', `reply all copies the others and leaves out the person's own address (${cc})`);
  await typeInto('.html-editor', 'See you all.');
  await clickSend();
  const replyAll = await arrived('Re: Plans for Friday', 'reply all arrives as a second message', 2);
  check(/^Cc: .*carol@example\.test.*dave@example\.test/m.test(replyAll), 'reply all is copied to the others');
  check(!/^Cc: .*alice@example\.test/im.test(replyAll), 'reply all is not copied to the person');
  await untilClosed('the reply-all window closes');

  // ---- forward with an attachment ----------------------------------------

  await openMessage('The report');
  await composer(async () => (await browser.$('.message-preview button[title="Forward"]')).click());
  const chips = () => inPage(() => [...document.querySelectorAll('.composer .chip-name')].map((c) => c.textContent));
  check(JSON.stringify(await chips()) === '["report.txt"]', "a forward shows the original's attachment");
  await shot('compose-html-forward-light');
  await typeInto('input[aria-label="To:"]', 'frank@example.test');
  await clickSend();
  const forward = await arrived('Fwd: The report', 'the forward arrives');
  check(forward.includes('Forwarded message') && forward.includes('the report'), 'the forward carries the header block and the message');
  check(/filename="?report\.txt/.test(forward) && forward.includes('Quarterly numbers.'), "the forward carries the original's attachment");
  await untilClosed('the forward window closes');

  // ---- a quoted message's remote image --------------------------------------

  await openMessage('Pictures');
  await composer(async () => (await browser.$('.message-preview button[title="Reply"]')).click());
  const quotedImage = () => inPage(() => document.querySelector('.composer .html-editor img')?.getAttribute('src') ?? null);
  check(
    (await inPage(() => !!document.querySelector('.composer .quoted-images'))) && (await quotedImage()) === 'https://127.0.0.1:1/garden.png',
    "a reply keeps the quoted message's remote image unloaded and says so",
  );
  await shot('compose-reply-images-light');
  await (await (await browser.$('.composer .quoted-images')).$('button')).click();
  await browser.waitUntil(async () => ((await quotedImage()) ?? '').startsWith('imgproxy://'), { timeout: LONG, timeoutMsg: 'no proxied image' });
  check(!(await inPage(() => !!document.querySelector('.composer .quoted-images'))), 'Show images loads it through the image proxy');
  await (await field('button.discard')).click();
  await untilClosed('a reply left as it opened closes without a question');

  // ---- Markdown with its preview ----------------------------------------

  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  await (await field('select.mode-choice')).selectByAttribute('value', 'markdown');
  await typeInto('input[aria-label="To:"]', 'md@example.test');
  await typeInto('input.subject', 'Markdown note');
  await typeInto(
    'textarea.body-text',
    'Some **strong** words\n\n## Plan\n\n- first\n- second\n\n> as quoted\n\n```\ncode block\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n',
  );
  await (await field('button.preview-toggle')).click();
  await browser.waitUntil(() => inPage(() => document.querySelector('.markdown-preview strong')?.textContent === 'strong'), {
    timeout: LONG,
    timeoutMsg: 'the preview did not render',
  });
  check(true, 'the Markdown preview shows the rendered text');
  // Read as prose: a heading larger than the text, a table with its rules.
  const prose = await inPage(() => {
    const px = (selector, property) => parseFloat(getComputedStyle(document.querySelector(`.markdown-preview ${selector}`))[property]);
    return { heading: px('h2', 'fontSize') / px('p', 'fontSize'), cell: getComputedStyle(document.querySelector('.markdown-preview td')).borderTopStyle };
  });
  check(prose.heading > 1.2 && prose.cell === 'solid', `the preview is styled as prose (${JSON.stringify(prose)})`);
  await shot('compose-markdown-light');
  await setTheme('dark');
  await shot('compose-markdown-dark');
  await setTheme('light');
  await clickSend();
  const markdown = await arrived('Markdown note', 'the Markdown message arrives');
  check(/<strong>strong<\/strong>/.test(markdown), 'Markdown is sent as HTML');
  await untilClosed('the Markdown window closes');

  // ---- rich HTML with bold and a link, and an attachment from the dialog --

  const chosen = path.join(peers, 'notes.txt');
  fs.writeFileSync(chosen, 'Attached through the file chooser.\n');
  fs.writeFileSync(env.LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS, `${chosen}\n`);
  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  await (await field('select.mode-choice')).selectByAttribute('value', 'html');
  await typeInto('input[aria-label="To:"]', 'rich@example.test');
  await typeInto('input.subject', 'Rich note');
  await typeInto('.html-editor', 'Bold words here');
  await inPage(() => {
    const node = document.querySelector('.html-editor').firstChild;
    const range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(node, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  await (await field('.format-bar button.bold')).click();
  await inPage(() => {
    const node = document.querySelector('.html-editor').lastChild;
    const range = document.createRange();
    range.setStart(node, node.length - 4);
    range.setEnd(node, node.length);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    // the link button asks for the address in the web view's own prompt
    window.prompt = () => 'https://example.test/page';
  });
  // At 700 px the link button waits in the toolbar's "⋯"; the selection
  // stays in the editor meanwhile.
  if (!(await (await field('.format-bar > button[title="Insert Link"]')).isExisting())) await (await field('.format-bar .tools-more button')).click();
  await (await field('button[title="Insert Link"]')).click();
  await inPage(() => [...document.querySelectorAll('.composer .action-bar button')].find((b) => b.textContent.includes('Attach')).click());
  await browser.waitUntil(async () => (await chips()).length > 0, { timeout: LONG, timeoutMsg: 'no chip for the chosen file' });
  check(JSON.stringify(await chips()) === '["notes.txt"]', 'a file chosen in the native dialog becomes an attachment');
  await shot('compose-html-light');
  await setTheme('dark');
  await shot('compose-html-dark');
  await setTheme('light');
  await clickSend();
  const rich = await arrived('Rich note', 'the rich HTML message arrives');
  check(/<b>Bold<\/b>/.test(rich), 'the bold text is sent bold');
  check(rich.includes('href="https://example.test/page"'), 'the link is sent');
  check(/filename="?notes\.txt/.test(rich) && rich.includes('Attached through the file chooser.'), 'the chosen file is attached');
  await untilClosed('the rich HTML window closes');

  // ---- save a draft, close, reopen from Drafts, send ----------------------

  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  await typeInto('input[aria-label="To:"]', 'later@example.test');
  await typeInto('input.subject', 'Finish me later');
  await typeInto('textarea.body-text', 'Half a thought');
  await inPage(() => (window.alert = (text) => (window.__alerted = text)));
  await (await (await browser.$('.composer .action-bar')).$('button=Save Draft')).click();
  await browser.waitUntil(() => inPage(() => window.__alerted ?? null), { timeout: LONG, timeoutMsg: 'no answer from the save' });
  check((await inPage(() => window.__alerted)) === 'Draft saved successfully', 'Save Draft says it saved');
  await (await field('button.discard')).click();
  await untilClosed('a saved draft closes without a question');
  await untilServer('Drafts', (m) => m.has('Finish me later'), 'the draft is in Drafts on the server');
  await toMain();
  // the next mail check brings it into the local copy of Drafts
  await invoke('sync_account', { accountId });
  await (await browser.$(`[data-mailbox-id="${accountId}:Drafts"]`)).click();
  const draftRow = await untilRow('Finish me later');
  await composer(async () => doubleClickAlone(draftRow));
  check((await (await field('textarea.body-text')).getValue()).includes('Half a thought'), 'the reopened draft has its body');
  await typeInto('textarea.body-text', ' and the rest.');
  await clickSend();
  const finished = await arrived('Finish me later', 'the reopened draft is sent');
  check(finished.includes('Half a thought and the rest.'), 'the reopened draft is sent as edited');
  await untilClosed('the reopened draft window closes');

  // ---- closing with changes asks ------------------------------------------

  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  await typeInto('input.subject', 'Unsaved words');
  const press = (key) => {
    const run = spawnSync(xkeys, ['Unsaved words - New Message', key], { env, encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`xkeys ${key}: ${run.stderr}`);
  };
  press('ctrl+w');
  const asked = await browser
    .waitUntil(() => inPage(() => !!document.getElementById('unsaved-title')), { timeout: LONG })
    .then(() => true)
    .catch(() => false);
  check(asked, 'Ctrl+W with unsaved changes asks first');
  await shot('compose-unsaved-prompt');
  await (await (await browser.$('.modal')).$('button=Cancel')).click();
  check((await windowCount()) >= 1 && (await inPage(() => !!document.querySelector('.composer'))), 'Cancel keeps the composer');
  await (await field('button.discard')).click();
  await (await (await browser.$('.modal')).$('button=Discard')).click();
  await untilClosed('Discard in the question closes the window');

  // ---- the bars at 700 px, in every language -------------------------------
  // A template and a signature give the action bar every control it has. Each
  // bar keeps to one row, what does not fit reached through its "⋯", and no
  // chooser cuts its own words.
  const template = { id: 'st-look', name: 'Weekly note', subject: '', body: 'x', bodyType: '', to: '', cc: '', bcc: '' };
  check((await invoke('save_stationery', { stationery: [template] })).ok, 'a template is saved');
  const signature = { id: 'sig-look', name: 'Work', content: 'Alice', isDefault: false, format: 'plaintext' };
  const savedSignature = await invoke('save_signatures', { accountId, signatures: [signature] });
  check(savedSignature.ok, `a signature is saved (${savedSignature.reason ?? ''})`);
  await composer(async () => (await browser.$('.toolbar button.primary')).click());
  await typeInto('input[aria-label="To:"]', 'Zed Receiver <zed@example.test>');
  await typeInto('input.subject', 'Bars at seven hundred');
  await (await field('select.mode-choice')).selectByAttribute('value', 'html');
  await browser.waitUntil(() => inPage(() => !!document.querySelector('.composer .format-bar')), { timeout: LONG });
  check((await inPage(() => window.innerWidth)) === 700, `the compose window is 700 px wide (${await inPage(() => window.innerWidth)})`);
  const barsNow = () =>
    inPage(() => {
      const canvas = document.createElement('canvas').getContext('2d');
      const row = (bar) => {
        const box = bar.getBoundingClientRect();
        const style = getComputedStyle(bar);
        const inner = box.right - parseFloat(style.paddingRight);
        const parts = [...bar.children].filter((c) => {
          const s = getComputedStyle(c);
          return s.display !== 'none' && s.position !== 'absolute' && s.position !== 'fixed';
        });
        const top = Math.min(...parts.map((p) => p.getBoundingClientRect().top));
        const tallest = Math.max(...parts.map((p) => p.getBoundingClientRect().height));
        const bottom = Math.max(...parts.map((p) => p.getBoundingClientRect().bottom));
        return {
          oneRow: bottom - top <= tallest + 1,
          inside: parts.every((p) => p.getBoundingClientRect().right <= inner + 0.5),
          more: !!bar.querySelector('.more-button, .tools-more'),
        };
      };
      // A chooser's shown words against the room it gives them.
      const cut = [...document.querySelectorAll('.composer .action-bar select, .composer .format-bar select')]
        .filter((select) => select.offsetParent !== null)
        .filter((select) => {
          const style = getComputedStyle(select);
          canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return canvas.measureText(select.selectedOptions[0]?.textContent ?? '').width > room + 0.5;
        })
        .map((select) => select.selectedOptions[0]?.textContent);
      return {
        action: row(document.querySelector('.composer .action-bar')),
        tools: row(document.querySelector('.composer .format-bar')),
        cut,
      };
    });
  // The stored theme, and the word to every window to read it again
  // (the main window's toggle is named in the language being looked at).
  const shade = async (theme) => {
    await invoke('update_ui_preferences', { changes: { theme } });
    await inPage(() => window.__LARKWHISTLE__.emit('ui-preferences-changed', 'test'));
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.classList.contains('dark'))) === (theme === 'dark'), {
      timeout: LONG,
      timeoutMsg: `the composer is not ${theme}`,
    });
    await session.painted();
  };
  for (const code of ['en', 'de', 'ja', 'es', 'fr', 'pt-BR', 'it', 'nl', 'el']) {
    await inPage((c) => window.__LARKWHISTLE__.emit('locale-changed', { locale: c, from: 'test' }), code);
    await browser.waitUntil(async () => (await inPage(() => document.documentElement.lang)) === code, { timeout: LONG });
    // the bars are fitted again before the next frame
    await session.painted();
    await session.painted();
    const bars = await barsNow();
    check(bars.action.oneRow && bars.action.inside, `${code}: the action bar is one row inside 700 px (${JSON.stringify(bars.action)})`);
    check(bars.tools.oneRow && bars.tools.inside, `${code}: the Rich HTML toolbar is one row inside 700 px (${JSON.stringify(bars.tools)})`);
    check(bars.cut.length === 0, `${code}: no chooser cuts its words (${bars.cut.join(', ')})`);
    if (!['en', 'de', 'ja'].includes(code)) continue;
    await shot(`compose-bars-700-${code}-light`);
    await shade('dark');
    await shot(`compose-bars-700-${code}-dark`);
    if (bars.action.more) {
      await (await field('.action-bar .more-button')).click();
      await shot(`compose-bars-700-${code}-more-dark`);
      await inPage(() => document.querySelector('.composer .more-away')?.click());
    }
    await shade('light');
  }
  await inPage(() => window.__LARKWHISTLE__.emit('locale-changed', { locale: 'en', from: 'test' }));
  await browser.waitUntil(async () => (await inPage(() => document.documentElement.lang)) === 'en', { timeout: LONG });
  // ---- the find bar keeps the focus ---------------------------------------
  // Return through the X server finds the next match and types nothing into
  // the message; the match is shown while the focus stays in the find field.
  const barsTitle = 'Bars at seven hundred - New Message';
  const pressInBars = (name) => {
    const run = spawnSync(xkeys, [barsTitle, name], { env, encoding: 'utf8' });
    check(run.status === 0, `${name} reached the compose window ${run.stderr ?? ''}`);
  };
  const findState = () =>
    inPage(() => {
      const field = document.querySelector('.composer .find-bar input');
      const area = document.querySelector('.composer textarea.body-text');
      const range = CSS.highlights?.get('compose-find')?.values().next().value ?? null;
      const editor = document.querySelector('.composer .html-editor');
      let at = -1;
      if (range && editor) {
        const before = document.createRange();
        before.setStart(editor, 0);
        before.setEnd(range.startContainer, range.startOffset);
        at = before.toString().length;
      }
      return {
        focused: !!field && document.activeElement === field,
        text: area ? area.value : (editor?.textContent ?? ''),
        selected: area ? [area.selectionStart, area.selectionEnd] : null,
        mark: document.querySelector('.composer .find-mirror mark')?.textContent ?? null,
        highlighted: range ? range.toString() : null,
        at,
      };
    });
  const words = 'One note here. Then another note. A last note.';
  await typeInto('.html-editor', words);
  for (const kind of ['html', 'text']) {
    if (kind === 'text') {
      await inPage(() => {
        const select = document.querySelector('.composer select.mode-choice');
        select.value = 'plaintext';
        select.dispatchEvent(new Event('change', { bubbles: true }));
      });
      await browser.waitUntil(() => inPage(() => !!document.querySelector('.composer textarea.body-text')), { timeout: LONG });
    }
    const before = (await findState()).text;
    pressInBars('ctrl+f');
    await browser.waitUntil(() => inPage(() => document.activeElement?.matches('.composer .find-bar input') ?? false), {
      timeout: LONG,
      timeoutMsg: 'Ctrl+F gave the find field no focus',
    });
    // The bar keeps the last term: the second time it is there already.
    if (kind === 'html') await typeInto('.find-bar input', 'note');
    check((await (await field('.find-bar input')).getValue()) === 'note', `${kind}: the find field holds the term`);
    pressInBars('Return');
    pressInBars('Return');
    await browser.waitUntil(async () => {
      const state = await findState();
      return kind === 'html' ? state.at === words.indexOf('note', 5) : state.selected?.[0] === before.indexOf('note', 5);
    }, { timeout: 10000 }).catch(() => {});
    const state = await findState();
    check(state.focused, `${kind}: after two Returns the find field still has the focus`);
    check(state.text === before, `${kind}: nothing was typed into the message`);
    if (kind === 'html') check(state.highlighted === 'note' && state.at === words.indexOf('note', 5), `${kind}: the second match is highlighted (${JSON.stringify(state)})`);
    else check(state.mark === 'note' && state.selected?.[0] === before.indexOf('note', 5), `${kind}: the second match is drawn over the text (${JSON.stringify(state)})`);
    await shot(`compose-find-${kind}-light`);
    pressInBars('Escape');
    await browser.waitUntil(() => inPage(() => !document.querySelector('.composer .find-bar')), { timeout: 10000 }).catch(() => {});
    check(await inPage(() => !document.querySelector('.composer .find-bar')), `${kind}: Escape closes the find bar`);
  }

  // The send menu's entry is not hidden under the button's tooltip.
  await (await field('button.send-more')).click();
  check(
    (await inPage(() => document.querySelector('.composer button.send-more')?.getAttribute('title'))) === null,
    'the open send menu leaves its button without a tooltip over its entry',
  );
  await inPage(() => document.querySelector('.composer .send-menu-away')?.click());
  await (await field('button.discard')).click();
  await (await (await browser.$('.modal')).$('button=Discard')).click();
  await untilClosed('the composer of the bars is discarded');

  // ---- an outbox entry to be signed, its passphrase prompt left with Escape -
  // The key is locked: Send asks for its passphrase, Escape leaves the
  // question, and the send without signing takes the entry out of the
  // outbox, so that no later pass sends it again.
  const key = await invoke('generate_pgp_key', { name: 'Alice', email: 'alice@example.test', passphrase: 'seven long words here' });
  check(key.ok, `a signing key is made (${key.reason ?? ''})`);
  if (key.ok) await invoke('forget_pgp_passphrase', { fingerprint: key.value });
  const signedSubject = 'Signed from the outbox';
  const entry = await invoke('queue_message', {
    draft: {
      accountId,
      to: [{ name: 'Yann Reader', email: 'yann@example.test' }],
      cc: [],
      bcc: [],
      subject: signedSubject,
      body: 'Queued, to be signed.',
      bodyType: 'text',
      signMessage: true,
      encryptMessage: false,
    },
    sendAfter: null,
  });
  check(entry.ok, `the message waits in the outbox (${entry.reason ?? ''})`);
  await toMain();
  await browser.url('larkwhistle://localhost/outbox');
  await browser.$('.outbox .card').waitForDisplayed({ timeout: LONG });
  await composer(async () => (await (await browser.$('.outbox .card')).$('button=Edit')).click());
  const signBox = () => inPage(() => {
    const box = [...document.querySelectorAll('.composer .action-bar label.switch')].find((l) => l.textContent.trim() === 'Sign')?.querySelector('input');
    return box ? { checked: box.checked, disabled: box.disabled } : null;
  });
  const ready = await browser
    .waitUntil(async () => {
      const box = await signBox();
      return box?.checked === true && box.disabled === false;
    }, { timeout: LONG })
    .then(() => true)
    .catch(() => false);
  if (!ready) {
    const asked = await invoke('pgp_availability', { sender: 'alice@example.test', recipients: ['yann@example.test'] });
    throw new Error(`Sign is not on and ready: ${JSON.stringify(await signBox())}, the key check says ${JSON.stringify(asked)}`);
  }
  await clickSend();
  await browser.waitUntil(() => inPage(() => !!document.getElementById('passphrase-title')), { timeout: LONG, timeoutMsg: 'no passphrase prompt' });
  const escape = spawnSync(xkeys, [`${signedSubject} - New Message`, 'Escape'], { env, encoding: 'utf8' });
  check(escape.status === 0, `Escape reached the compose window ${escape.stderr ?? ''}`);
  await browser.waitUntil(() => inPage(() => !document.getElementById('passphrase-title')), { timeout: LONG, timeoutMsg: 'Escape left the prompt open' });
  const said = await inPage(() => document.querySelector('.composer .banner.error')?.textContent.replace(/\s+/g, ' ').trim() ?? '');
  check(said.startsWith("Not sent. Signing needs the key's passphrase") && !said.startsWith('Not sent: Not sent'), `the banner says why, once ("${said}")`);
  await inPage(() => [...document.querySelectorAll('.composer .action-bar label.switch')].find((l) => l.textContent.trim() === 'Sign')?.querySelector('input')?.click());
  check(!(await signBox())?.checked, 'signing is turned off');
  await clickSend();
  const signedOut = await arrived(signedSubject, 'the message goes out unsigned');
  check(!signedOut.includes('application/pgp-signature'), 'and carries no signature');
  await untilClosed('the composer closes once it is sent');
  // Later the key is opened; a pass then would send a copy left behind.
  if (key.ok) await invoke('remember_pgp_passphrase', { fingerprint: key.value, passphrase: 'seven long words here' });
  const pass = await invoke('send_queued_messages');
  check(
    pass.ok && pass.value.sent === 0 && pass.value.failed === 0,
    `the next pass finds nothing to send (${JSON.stringify(pass.value ?? pass.reason)})`,
  );
  check(sentMail().filter((m) => m.includes(`Subject: ${signedSubject}`)).length === 1, 'the SMTP server received exactly one copy');
  const left = await invoke('get_queued_messages');
  check(left.ok && left.value.length === 0, 'and the outbox is empty');
  await browser.url('larkwhistle://localhost/index.html');

  // ---- a mailto link given to the running program -------------------------

  await toMain();
  const before = await windowCount();
  const second = spawn(program, ['mailto:grace@example.test?subject=From%20a%20link&body=Hi%20there'], { env, stdio: 'ignore' });
  await browser.waitUntil(async () => (await windowCount()) > before, { timeout: LONG, timeoutMsg: 'the mailto link opened no composer' });
  await switchTo('compose');
  await browser.waitUntil(() => inPage(() => document.querySelector('.composer')?.dataset.loaded === 'true'), { timeout: LONG });
  check((await (await field('input[aria-label="To:"]')).getValue()) === 'grace@example.test', 'the mailto link fills To');
  check((await (await field('input.subject')).getValue()) === 'From a link', 'the mailto link fills the subject');
  check((await (await field('textarea.body-text')).getValue()).startsWith('Hi there'), 'the mailto link fills the body');
  second.kill('SIGTERM');
} catch (error) {
  console.error(error);
  result.failures += 1;
} finally {
  // What the program logged, when something failed.
  if (result.failures > 0 && started) {
    const logs = path.join(started.env.XDG_DATA_HOME, 'larkwhistle', 'logs');
    for (const name of fs.existsSync(logs) ? fs.readdirSync(logs) : [])
      console.log(fs.readFileSync(path.join(logs, name), 'utf8').split('\n').slice(-60).join('\n'));
  }
  await started?.stop();
}

console.log(result.failures === 0 ? 'all checks passed' : `${result.failures} check(s) failed`);
process.exit(result.failures === 0 ? 0 : 1);
