// The grid of a month calendar: which weekday starts a week in each of the
// program's languages, the weekday columns in that order, and the empty
// cells before the first day.
import type { LocaleCode } from './i18n.svelte';

// 0 = Sunday. Brazil, Japan and the United States start on Sunday; the
// European languages on Monday.
const FIRST_WEEKDAY: Record<LocaleCode, number> = {
  en: 0,
  'pt-BR': 0,
  ja: 0,
  es: 1,
  fr: 1,
  de: 1,
  it: 1,
  nl: 1,
  el: 1,
};

export function firstWeekday(language: LocaleCode): number {
  return FIRST_WEEKDAY[language] ?? 0;
}

export interface MonthGrid {
  // The weekday (0 = Sunday) of each column, left to right.
  weekdays: number[];
  // Empty cells before the first day of the month.
  lead: number;
  // The number of days in the month.
  days: number;
}

// `month`: 0 = January.
export function monthGrid(year: number, month: number, weekStart: number): MonthGrid {
  const first = new Date(year, month, 1).getDay();
  return {
    weekdays: Array.from({ length: 7 }, (_, i) => (weekStart + i) % 7),
    lead: (first - weekStart + 7) % 7,
    days: new Date(year, month + 1, 0).getDate(),
  };
}
