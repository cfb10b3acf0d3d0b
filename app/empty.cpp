// Keeps the shell library non-empty.
