int velkran_placeholder_library = 0;
