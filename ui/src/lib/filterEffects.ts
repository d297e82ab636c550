// What a filter asks of the interface itself: a sound, a spoken phrase, a
// message opened in its own window, a message printed. The back end hands
// them over with a check's or a manual run's result; they are carried out
// one after the other, 900 ms apart.
import { errorText, invoke } from './bridge';
import { printMessage } from './printing';
import type { Message } from './messageRecord';
import type { FilterEffect } from '../generated/ipc';

export type { FilterEffect } from '../generated/ipc';

export const EFFECT_PAUSE_MS = 900;

export type Wait = (ms: number) => Promise<void>;

export const timerWait: Wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How the print effect reaches the whole message; the messages store sets it.
export const printLoader: { load: ((messageId: string) => Promise<Message>) | null } = { load: null };

type AudioContextClass = typeof AudioContext;

function audioContextClass(): AudioContextClass | null {
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  return w.AudioContext ?? w.webkitAudioContext ?? null;
}

// A short sine tone at 880 Hz that fades out over 0.35 s; not awaited.
export function playDefaultChime(): void {
  try {
    const Context = audioContextClass();
    if (!Context) return;
    const context = new Context();
    const oscillator = context.createOscillator();
    const gain = context.createGain();
    oscillator.type = 'sine';
    oscillator.frequency.value = 880;
    oscillator.connect(gain);
    gain.connect(context.destination);
    const start = context.currentTime;
    gain.gain.setValueAtTime(0.18, start);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.35);
    oscillator.onended = () => {
      context.close().catch(() => {});
    };
    oscillator.start(start);
    oscillator.stop(start + 0.35);
  } catch (err) {
    console.warn('Could not play the notification chime:', errorText(err));
  }
}

async function playSound(source: string | null | undefined): Promise<void> {
  if (!source) {
    playDefaultChime();
    return;
  }
  try {
    const audio = new Audio(source);
    await audio.play();
  } catch (err) {
    console.warn('Could not play the filter sound; using the default chime:', errorText(err));
    playDefaultChime();
  }
}

function speak(text: string | null | undefined): void {
  const phrase = (text ?? '').trim();
  if (phrase === '') return;
  const synth = typeof window.speechSynthesis === 'undefined' ? null : window.speechSynthesis;
  if (!synth || typeof SpeechSynthesisUtterance === 'undefined') {
    console.warn('This platform has no speech synthesiser; skipping:', phrase);
    return;
  }
  try {
    synth.speak(new SpeechSynthesisUtterance(phrase));
  } catch (err) {
    console.warn('Could not speak the filter phrase:', errorText(err));
  }
}

async function openMessage(messageId: string): Promise<void> {
  try {
    await invoke('open_message_window', { messageId });
  } catch (err) {
    console.warn('Could not open the message a filter asked for:', errorText(err));
  }
}

async function printById(messageId: string): Promise<void> {
  try {
    if (!printLoader.load) throw new Error('messages cannot be loaded in this window');
    // Without remote content: nobody asked to load it.
    await printMessage(await printLoader.load(messageId), false);
  } catch (err) {
    console.warn('Could not print the message a filter asked for:', errorText(err));
  }
}

async function carryOut(effect: FilterEffect): Promise<void> {
  switch (effect.kind) {
    case 'sound':
      return playSound(effect.source);
    case 'speech':
      return speak(effect.text);
    case 'open':
      return openMessage(effect.message_id);
    case 'print':
      return printById(effect.message_id);
  }
}

// Every effect after the first waits its pause, whatever its kind, so that
// the list keeps its rhythm even where an effect is skipped.
export async function runFilterEffects(effects: readonly unknown[], wait: Wait = timerWait): Promise<void> {
  for (let i = 0; i < effects.length; i++) {
    if (i > 0) await wait(EFFECT_PAUSE_MS);
    const effect = effects[i] as FilterEffect | null;
    if (!effect || typeof effect !== 'object') continue;
    try {
      await carryOut(effect);
    } catch (err) {
      console.warn('Could not carry out a filter effect:', errorText(err));
    }
  }
}
