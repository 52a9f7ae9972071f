// Start-up of the service (filled in shortly).
