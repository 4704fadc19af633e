// Defines one global int that starts at zero, nothing more.
int velkran_placeholder_service = 0;
