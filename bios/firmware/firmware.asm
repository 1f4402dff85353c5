; Placeholder firmware: ends the run at once by jumping to 0000:0000.
power_on:
        jmp     0x0000:0x0000
