// Marks the window's first painted frame (the start-up benchmark reads it).
requestAnimationFrame(() => performance.mark('larkwhistle-first-frame'));
