int velkran_placeholder_install = 0;
