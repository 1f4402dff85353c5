; The decode tables that make the machine an 8086. The emulator knows only
; what each table number means; everything an opcode does to decoding,
; flags and length is chosen here: which attribute row each opcode has, and
; per row the handler group, its variant byte, the flags completion derives
; or clears, and the length terms (base + width unit x T19 + displacement
; bytes x T20). Rows are named; the row macro numbers them in order of
; appearance, and only the rows that handlers force (17-24, 57, 67, 76, 92)
; have fixed numbers. The directory of table addresses comes first, right
; after the three-byte jump at the start of the image.

%include "table_macros.inc"

; ============================================================ attribute rows
; Columns: name, group, variant, derive SZP, derive AF/OF, clear CF/OF,
; base length, length per width unit (1 byte, 2 word), length per
; displacement byte. A ModRM instruction without immediate is 2, 0, 1.

; Rows that handlers force. 17 + n is the ALU operation n with an immediate:
; the rows of the accumulator forms, and what the r/m-immediate forms switch
; to once they have counted their immediate themselves.
;      number  name          group        variant  szp afof clr  base wid disp
row_at 17, ADD_ACC_IMM,      ALU_ACC_IMM, ALU_ADD,  1,  1,  0,   2,  0,  1
row_at 18, OR_ACC_IMM,       ALU_ACC_IMM, ALU_OR,   1,  0,  1,   2,  0,  1
row_at 19, ADC_ACC_IMM,      ALU_ACC_IMM, ALU_ADC,  1,  0,  0,   2,  0,  1 ; also MUL, shifts, INC/DEC r/m
row_at 20, SBB_ACC_IMM,      ALU_ACC_IMM, ALU_SBB,  1,  0,  0,   2,  0,  1
row_at 21, AND_ACC_IMM,      ALU_ACC_IMM, ALU_AND,  1,  0,  1,   2,  0,  1 ; also TEST r/m, imm
row_at 22, SUB_ACC_IMM,      ALU_ACC_IMM, ALU_SUB,  1,  1,  0,   2,  0,  1 ; also NEG
row_at 23, XOR_ACC_IMM,      ALU_ACC_IMM, ALU_XOR,  1,  0,  1,   2,  0,  1
row_at 24, CMP_ACC_IMM,      ALU_ACC_IMM, ALU_CMP,  1,  1,  0,   2,  0,  1
; The one-byte INC of a word register; the one-byte INC and DEC both end on
; it (bit 2 clear: the handler picks this row, not 19).
row_at 57, INC_REG16,        INC_DEC_REG16, 0,      1,  0,  0,   1,  0,  0
; Direct jumps and calls set IP themselves; the indirect ones end on it too.
row_at 67, JUMP_CALL_DIRECT, JUMP_CALL_DIRECT, 0,   0,  0,  0,   0,  0,  0
; INT 3 counts its own byte; every interrupt entry ends on this row.
row_at 76, INT3,             INT3_GROUP,  0,        0,  0,  0,   0,  0,  0
; What CMPS and SCAS end on once they have compared (their own rows derive
; nothing, so a repeat with CX = 0 leaves every flag alone).
row_at 92, STRING_COMPARED,  COMPARE_STRING, 0,     1,  1,  0,   1,  0,  0

; All other rows, numbered in order of appearance.
;   name                group               variant          szp afof clr  base wid disp
row ADD_RM_REG,         ALU_TWO_OPERAND,    ALU_ADD,          1,  1,  0,   2,  0,  1
row OR_RM_REG,          ALU_TWO_OPERAND,    ALU_OR,           1,  0,  1,   2,  0,  1
row ADC_RM_REG,         ALU_TWO_OPERAND,    ALU_ADC,          1,  0,  0,   2,  0,  1
row SBB_RM_REG,         ALU_TWO_OPERAND,    ALU_SBB,          1,  0,  0,   2,  0,  1
row AND_RM_REG,         ALU_TWO_OPERAND,    ALU_AND,          1,  0,  1,   2,  0,  1
row SUB_RM_REG,         ALU_TWO_OPERAND,    ALU_SUB,          1,  1,  0,   2,  0,  1
row XOR_RM_REG,         ALU_TWO_OPERAND,    ALU_XOR,          1,  0,  1,   2,  0,  1
row CMP_RM_REG,         ALU_TWO_OPERAND,    ALU_CMP,          1,  1,  0,   2,  0,  1
row MOV_RM_REG,         ALU_TWO_OPERAND,    ALU_MOV,          0,  0,  0,   2,  0,  1
row ALU_RM_IMM,         ALU_RM_IMM,         0,                0,  0,  0,   2,  0,  1
row TEST_RM_REG,        TEST_RM_REG,        0,                1,  0,  1,   2,  0,  1
row TEST_ACC_IMM,       TEST_ACC_IMM,       0,                1,  0,  1,   1,  1,  0
row PUSH_ES,            PUSH_SREG,          REG_ES,           0,  0,  0,   1,  0,  0
row PUSH_CS,            PUSH_SREG,          REG_CS,           0,  0,  0,   1,  0,  0
row PUSH_SS,            PUSH_SREG,          REG_SS,           0,  0,  0,   1,  0,  0
row PUSH_DS,            PUSH_SREG,          REG_DS,           0,  0,  0,   1,  0,  0
row POP_ES,             POP_SREG,           REG_ES,           0,  0,  0,   1,  0,  0
row POP_SS,             POP_SREG,           REG_SS,           0,  0,  0,   1,  0,  0
row POP_DS,             POP_SREG,           REG_DS,           0,  0,  0,   1,  0,  0
row ES_PREFIX,          SEGMENT_PREFIX,     REG_ES,           0,  0,  0,   1,  0,  0
row CS_PREFIX,          SEGMENT_PREFIX,     REG_CS,           0,  0,  0,   1,  0,  0
row SS_PREFIX,          SEGMENT_PREFIX,     REG_SS,           0,  0,  0,   1,  0,  0
row DS_PREFIX,          SEGMENT_PREFIX,     REG_DS,           0,  0,  0,   1,  0,  0
row REPEAT_PREFIX,      REPEAT_PREFIX,      0,                0,  0,  0,   1,  0,  0
row DAA,                DECIMAL_ADJUST,     DAA_TABLE_BASE,   1,  0,  0,   1,  0,  0
row DAS,                DECIMAL_ADJUST,     DAS_TABLE_BASE,   1,  0,  0,   1,  0,  0
; AAA/AAS: SF, ZF, PF and OF are undefined on the 8086; SZP follow the new
; AL. AAM/AAD: OF, AF and CF are undefined; the chip leaves CF and OF clear
; after AAM (and mostly after AAD), and so do these rows.
row AAA,                ASCII_ADJUST,       2,                1,  0,  0,   1,  0,  0
row AAS,                ASCII_ADJUST,       0,                1,  0,  0,   1,  0,  0
row AAM,                AAM_GROUP,          0xFF,             1,  0,  1,   2,  0,  0
row AAD,                AAD_GROUP,          0xFF,             1,  0,  1,   2,  0,  0
row DEC_REG16,          INC_DEC_REG16,      1,                1,  0,  0,   1,  0,  0, BIT2_CLEAR
row PUSH_REG16,         PUSH_REG16,         0,                0,  0,  0,   1,  0,  0
row POP_REG16,          POP_REG16,          0,                0,  0,  0,   1,  0,  0
row COND_JUMP,          COND_JUMP,          TABLE_CONDITION_TERM4, 0, 0, 0, 2,  0,  0
row XCHG_RM_REG,        XCHG_RM_REG,        0,                0,  0,  0,   2,  0,  1
row XCHG_ACC_REG16,     XCHG_ACC_REG16,     0,                0,  0,  0,   1,  0,  0
row MOV_SREG,           MOV_SREG_LEA_POP_RM, 0,               0,  0,  0,   2,  0,  1
row LEA,                MOV_SREG_LEA_POP_RM, REG_ZERO_SLOT,   0,  0,  0,   2,  0,  1
row POP_RM,             MOV_SREG_LEA_POP_RM, 0,               0,  0,  0,   2,  0,  1
row CBW,                CBW_GROUP,          0,                0,  0,  0,   1,  0,  0
row CWD,                CWD_GROUP,          0,                0,  0,  0,   1,  0,  0
row CALL_FAR_IMM,       CALL_FAR_IMM,       0,                0,  0,  0,   0,  0,  0
row PUSHF,              PUSHF_GROUP,        0,                0,  0,  0,   1,  0,  0
row POPF,               POPF_GROUP,         0,                0,  0,  0,   1,  0,  0
row SAHF,               SAHF_GROUP,         0xFF,             0,  0,  0,   1,  0,  0
row LAHF,               LAHF_GROUP,         0,                0,  0,  0,   1,  0,  0
; The handler decodes A0-A3 as mod 0, r/m 6: 1 + 2 displacement bytes.
row MOV_ACC_MEMORY,     MOV_ACC_MEMORY,     0,                0,  0,  0,   1,  0,  1
row MOVS,               MOVE_STRING,        0,                0,  0,  0,   1,  0,  0
row STOS,               MOVE_STRING,        1,                0,  0,  0,   1,  0,  0
row LODS,               MOVE_STRING,        2,                0,  0,  0,   1,  0,  0
row CMPS,               COMPARE_STRING,     0,                0,  0,  0,   1,  0,  0
row SCAS,               COMPARE_STRING,     1,                0,  0,  0,   1,  0,  0
; B0-B7 leave width 0, B8-BF width 8: 1 + 1 or 1 + 2.
row MOV_REG_IMM,        MOV_REG_IMM,        0,                0,  0,  0,   1,  1,  0
row MOV_RM_IMM,         MOV_RM_IMM,         0,                0,  0,  0,   2,  1,  1
row RET_NEAR,           RETURN,             0,                0,  0,  0,   0,  0,  0
row RET_FAR,            RETURN,             1,                0,  0,  0,   0,  0,  0
row IRET,               RETURN,             3,                0,  0,  0,   0,  0,  0
row LES,                LOAD_FAR_POINTER,   2 * REG_ES,       0,  0,  0,   2,  0,  1
row LDS,                LOAD_FAR_POINTER,   2 * REG_DS,       0,  0,  0,   2,  0,  1
row INT_IMM,            INT_IMM,            0xFF,             0,  0,  0,   0,  0,  0
row INTO,               INTO_GROUP,         FLAG_OF,          0,  0,  0,   0,  0,  0
; Rotates keep this row (CF and OF only); shifts switch to 19.
row SHIFT_ROTATE,       SHIFT_ROTATE,       0,                0,  0,  0,   2,  0,  1
row SHIFT_ROTATE_IMM,   SHIFT_ROTATE,       1,                0,  0,  0,   2,  0,  1
row SALC,               SALC_GROUP,         FLAG_CF,          0,  0,  0,   1,  0,  0
row XLAT,               XLAT_GROUP,         REG_DS,           0,  0,  0,   1,  0,  0
row LOOP_JCXZ,          LOOP_JCXZ,          FLAG_ZF,          0,  0,  0,   2,  0,  0
row IN_IMM,             PORT_IN,            0,                0,  0,  0,   2,  0,  0
row IN_DX,              PORT_IN,            1,                0,  0,  0,   1,  0,  0
row OUT_IMM,            PORT_OUT,           0,                0,  0,  0,   2,  0,  0
row OUT_DX,             PORT_OUT,           1,                0,  0,  0,   1,  0,  0
row CMC,                CMC_GROUP,          FLAG_CF,          0,  0,  0,   1,  0,  0
row CLC,                SET_FLAG,           2 * FLAG_CF + 0,  0,  0,  0,   1,  0,  0
row STC,                SET_FLAG,           2 * FLAG_CF + 1,  0,  0,  0,   1,  0,  0
row CLI,                SET_FLAG,           2 * FLAG_IF + 0,  0,  0,  0,   1,  0,  0
row STI,                SET_FLAG,           2 * FLAG_IF + 1,  0,  0,  0,   1,  0,  0
row CLD,                SET_FLAG,           2 * FLAG_DF + 0,  0,  0,  0,   1,  0,  0
row STD,                SET_FLAG,           2 * FLAG_DF + 1,  0,  0,  0,   1,  0,  0
; NOT, DIV and IDIV keep this row; TEST, NEG, MUL and IMUL switch to theirs.
row RM_GROUP_F7,        RM_GROUP_F7,        ROW_AND_ACC_IMM,  0,  0,  0,   2,  0,  1
; Bit 2 set: INC and DEC r/m switch to row 19; PUSH r/m keeps this row.
row RM_GROUP_FF,        RM_GROUP_FF,        0,                0,  0,  0,   2,  0,  1, BIT2_SET
row HOST_SERVICE,       HOST_SERVICE,       CLOCK_RECORD_BYTES, 0, 0, 0,   2,  0,  0
row NOP,                NO_HANDLER,         0,                0,  0,  0,   1,  0,  0
row ESCAPE,             NO_HANDLER,         0,                0,  0,  0,   2,  0,  1

; ============================================================ opcode map
; One line per opcode. "Choice:" marks opcodes the 8086 does not document,
; or documents otherwise, and what this machine makes of them.
opcode 0x00, ADD_RM_REG         ; ADD r/m8, r8
opcode 0x01, ADD_RM_REG         ; ADD r/m16, r16
opcode 0x02, ADD_RM_REG         ; ADD r8, r/m8
opcode 0x03, ADD_RM_REG         ; ADD r16, r/m16
opcode 0x04, ADD_ACC_IMM        ; ADD AL, imm8
opcode 0x05, ADD_ACC_IMM        ; ADD AX, imm16
opcode 0x06, PUSH_ES            ; PUSH ES
opcode 0x07, POP_ES             ; POP ES
opcode 0x08, OR_RM_REG          ; OR r/m8, r8
opcode 0x09, OR_RM_REG          ; OR r/m16, r16
opcode 0x0A, OR_RM_REG          ; OR r8, r/m8
opcode 0x0B, OR_RM_REG          ; OR r16, r/m16
opcode 0x0C, OR_ACC_IMM         ; OR AL, imm8
opcode 0x0D, OR_ACC_IMM         ; OR AX, imm16
opcode 0x0E, PUSH_CS            ; PUSH CS
opcode 0x0F, HOST_SERVICE       ; Choice: host service 0F nn (POP CS on the 8086, unused by real programs)
opcode 0x10, ADC_RM_REG         ; ADC r/m8, r8
opcode 0x11, ADC_RM_REG         ; ADC r/m16, r16
opcode 0x12, ADC_RM_REG         ; ADC r8, r/m8
opcode 0x13, ADC_RM_REG         ; ADC r16, r/m16
opcode 0x14, ADC_ACC_IMM        ; ADC AL, imm8
opcode 0x15, ADC_ACC_IMM        ; ADC AX, imm16
opcode 0x16, PUSH_SS            ; PUSH SS
opcode 0x17, POP_SS             ; POP SS
opcode 0x18, SBB_RM_REG         ; SBB r/m8, r8
opcode 0x19, SBB_RM_REG         ; SBB r/m16, r16
opcode 0x1A, SBB_RM_REG         ; SBB r8, r/m8
opcode 0x1B, SBB_RM_REG         ; SBB r16, r/m16
opcode 0x1C, SBB_ACC_IMM        ; SBB AL, imm8
opcode 0x1D, SBB_ACC_IMM        ; SBB AX, imm16
opcode 0x1E, PUSH_DS            ; PUSH DS
opcode 0x1F, POP_DS             ; POP DS
opcode 0x20, AND_RM_REG         ; AND r/m8, r8
opcode 0x21, AND_RM_REG         ; AND r/m16, r16
opcode 0x22, AND_RM_REG         ; AND r8, r/m8
opcode 0x23, AND_RM_REG         ; AND r16, r/m16
opcode 0x24, AND_ACC_IMM        ; AND AL, imm8
opcode 0x25, AND_ACC_IMM        ; AND AX, imm16
opcode 0x26, ES_PREFIX          ; ES:
opcode 0x27, DAA                ; DAA
opcode 0x28, SUB_RM_REG         ; SUB r/m8, r8
opcode 0x29, SUB_RM_REG         ; SUB r/m16, r16
opcode 0x2A, SUB_RM_REG         ; SUB r8, r/m8
opcode 0x2B, SUB_RM_REG         ; SUB r16, r/m16
opcode 0x2C, SUB_ACC_IMM        ; SUB AL, imm8
opcode 0x2D, SUB_ACC_IMM        ; SUB AX, imm16
opcode 0x2E, CS_PREFIX          ; CS:
opcode 0x2F, DAS                ; DAS
opcode 0x30, XOR_RM_REG         ; XOR r/m8, r8
opcode 0x31, XOR_RM_REG         ; XOR r/m16, r16
opcode 0x32, XOR_RM_REG         ; XOR r8, r/m8
opcode 0x33, XOR_RM_REG         ; XOR r16, r/m16
opcode 0x34, XOR_ACC_IMM        ; XOR AL, imm8
opcode 0x35, XOR_ACC_IMM        ; XOR AX, imm16
opcode 0x36, SS_PREFIX          ; SS:
opcode 0x37, AAA                ; AAA
opcode 0x38, CMP_RM_REG         ; CMP r/m8, r8
opcode 0x39, CMP_RM_REG         ; CMP r/m16, r16
opcode 0x3A, CMP_RM_REG         ; CMP r8, r/m8
opcode 0x3B, CMP_RM_REG         ; CMP r16, r/m16
opcode 0x3C, CMP_ACC_IMM        ; CMP AL, imm8
opcode 0x3D, CMP_ACC_IMM        ; CMP AX, imm16
opcode 0x3E, DS_PREFIX          ; DS:
opcode 0x3F, AAS                ; AAS
opcode 0x40, INC_REG16          ; INC AX
opcode 0x41, INC_REG16          ; INC CX
opcode 0x42, INC_REG16          ; INC DX
opcode 0x43, INC_REG16          ; INC BX
opcode 0x44, INC_REG16          ; INC SP
opcode 0x45, INC_REG16          ; INC BP
opcode 0x46, INC_REG16          ; INC SI
opcode 0x47, INC_REG16          ; INC DI
opcode 0x48, DEC_REG16          ; DEC AX
opcode 0x49, DEC_REG16          ; DEC CX
opcode 0x4A, DEC_REG16          ; DEC DX
opcode 0x4B, DEC_REG16          ; DEC BX
opcode 0x4C, DEC_REG16          ; DEC SP
opcode 0x4D, DEC_REG16          ; DEC BP
opcode 0x4E, DEC_REG16          ; DEC SI
opcode 0x4F, DEC_REG16          ; DEC DI
opcode 0x50, PUSH_REG16         ; PUSH AX
opcode 0x51, PUSH_REG16         ; PUSH CX
opcode 0x52, PUSH_REG16         ; PUSH DX
opcode 0x53, PUSH_REG16         ; PUSH BX
opcode 0x54, PUSH_REG16         ; PUSH SP
opcode 0x55, PUSH_REG16         ; PUSH BP
opcode 0x56, PUSH_REG16         ; PUSH SI
opcode 0x57, PUSH_REG16         ; PUSH DI
opcode 0x58, POP_REG16          ; POP AX
opcode 0x59, POP_REG16          ; POP CX
opcode 0x5A, POP_REG16          ; POP DX
opcode 0x5B, POP_REG16          ; POP BX
opcode 0x5C, POP_REG16          ; POP SP
opcode 0x5D, POP_REG16          ; POP BP
opcode 0x5E, POP_REG16          ; POP SI
opcode 0x5F, POP_REG16          ; POP DI
opcode 0x60, COND_JUMP          ; Choice: JO rel8, as the 8086 executes 60 (alias of 70)
opcode 0x61, COND_JUMP          ; Choice: JNO rel8 (alias of 71)
opcode 0x62, COND_JUMP          ; Choice: JB rel8 (alias of 72)
opcode 0x63, COND_JUMP          ; Choice: JAE rel8 (alias of 73)
opcode 0x64, COND_JUMP          ; Choice: JE rel8 (alias of 74)
opcode 0x65, COND_JUMP          ; Choice: JNE rel8 (alias of 75)
opcode 0x66, COND_JUMP          ; Choice: JBE rel8 (alias of 76)
opcode 0x67, COND_JUMP          ; Choice: JA rel8 (alias of 77)
opcode 0x68, COND_JUMP          ; Choice: JS rel8 (alias of 78)
opcode 0x69, COND_JUMP          ; Choice: JNS rel8 (alias of 79)
opcode 0x6A, COND_JUMP          ; Choice: JP rel8 (alias of 7A)
opcode 0x6B, COND_JUMP          ; Choice: JNP rel8 (alias of 7B)
opcode 0x6C, COND_JUMP          ; Choice: JL rel8 (alias of 7C)
opcode 0x6D, COND_JUMP          ; Choice: JGE rel8 (alias of 7D)
opcode 0x6E, COND_JUMP          ; Choice: JLE rel8 (alias of 7E)
opcode 0x6F, COND_JUMP          ; Choice: JG rel8 (alias of 7F)
opcode 0x70, COND_JUMP          ; JO rel8
opcode 0x71, COND_JUMP          ; JNO rel8
opcode 0x72, COND_JUMP          ; JB rel8
opcode 0x73, COND_JUMP          ; JAE rel8
opcode 0x74, COND_JUMP          ; JE rel8
opcode 0x75, COND_JUMP          ; JNE rel8
opcode 0x76, COND_JUMP          ; JBE rel8
opcode 0x77, COND_JUMP          ; JA rel8
opcode 0x78, COND_JUMP          ; JS rel8
opcode 0x79, COND_JUMP          ; JNS rel8
opcode 0x7A, COND_JUMP          ; JP rel8
opcode 0x7B, COND_JUMP          ; JNP rel8
opcode 0x7C, COND_JUMP          ; JL rel8
opcode 0x7D, COND_JUMP          ; JGE rel8
opcode 0x7E, COND_JUMP          ; JLE rel8
opcode 0x7F, COND_JUMP          ; JG rel8
opcode 0x80, ALU_RM_IMM         ; ALU r/m8, imm8
opcode 0x81, ALU_RM_IMM         ; ALU r/m16, imm16
opcode 0x82, ALU_RM_IMM         ; ALU r/m8, imm8 (the 8086 runs 82 as 80)
opcode 0x83, ALU_RM_IMM         ; ALU r/m16, sign-extended imm8
opcode 0x84, TEST_RM_REG        ; TEST r/m8, r8
opcode 0x85, TEST_RM_REG        ; TEST r/m16, r16
opcode 0x86, XCHG_RM_REG        ; XCHG r/m8, r8
opcode 0x87, XCHG_RM_REG        ; XCHG r/m16, r16
opcode 0x88, MOV_RM_REG         ; MOV r/m8, r8
opcode 0x89, MOV_RM_REG         ; MOV r/m16, r16
opcode 0x8A, MOV_RM_REG         ; MOV r8, r/m8
opcode 0x8B, MOV_RM_REG         ; MOV r16, r/m16
opcode 0x8C, MOV_SREG           ; MOV r/m16, sreg
opcode 0x8D, LEA                ; LEA r16, m
opcode 0x8E, MOV_SREG           ; MOV sreg, r/m16
opcode 0x8F, POP_RM             ; POP r/m16
opcode 0x90, XCHG_ACC_REG16     ; NOP (XCHG AX, AX)
opcode 0x91, XCHG_ACC_REG16     ; XCHG AX, CX
opcode 0x92, XCHG_ACC_REG16     ; XCHG AX, DX
opcode 0x93, XCHG_ACC_REG16     ; XCHG AX, BX
opcode 0x94, XCHG_ACC_REG16     ; XCHG AX, SP
opcode 0x95, XCHG_ACC_REG16     ; XCHG AX, BP
opcode 0x96, XCHG_ACC_REG16     ; XCHG AX, SI
opcode 0x97, XCHG_ACC_REG16     ; XCHG AX, DI
opcode 0x98, CBW                ; CBW
opcode 0x99, CWD                ; CWD
opcode 0x9A, CALL_FAR_IMM       ; CALL ptr16:16
opcode 0x9B, NOP                ; Choice: WAIT as a one-byte no-op (no coprocessor to wait for)
opcode 0x9C, PUSHF              ; PUSHF
opcode 0x9D, POPF               ; POPF
opcode 0x9E, SAHF               ; SAHF
opcode 0x9F, LAHF               ; LAHF
opcode 0xA0, MOV_ACC_MEMORY     ; MOV AL, [addr16]
opcode 0xA1, MOV_ACC_MEMORY     ; MOV AX, [addr16]
opcode 0xA2, MOV_ACC_MEMORY     ; MOV [addr16], AL
opcode 0xA3, MOV_ACC_MEMORY     ; MOV [addr16], AX
opcode 0xA4, MOVS               ; MOVSB
opcode 0xA5, MOVS               ; MOVSW
opcode 0xA6, CMPS               ; CMPSB
opcode 0xA7, CMPS               ; CMPSW
opcode 0xA8, TEST_ACC_IMM       ; TEST AL, imm8
opcode 0xA9, TEST_ACC_IMM       ; TEST AX, imm16
opcode 0xAA, STOS               ; STOSB
opcode 0xAB, STOS               ; STOSW
opcode 0xAC, LODS               ; LODSB
opcode 0xAD, LODS               ; LODSW
opcode 0xAE, SCAS               ; SCASB
opcode 0xAF, SCAS               ; SCASW
opcode 0xB0, MOV_REG_IMM        ; MOV AL, imm8
opcode 0xB1, MOV_REG_IMM        ; MOV CL, imm8
opcode 0xB2, MOV_REG_IMM        ; MOV DL, imm8
opcode 0xB3, MOV_REG_IMM        ; MOV BL, imm8
opcode 0xB4, MOV_REG_IMM        ; MOV AH, imm8
opcode 0xB5, MOV_REG_IMM        ; MOV CH, imm8
opcode 0xB6, MOV_REG_IMM        ; MOV DH, imm8
opcode 0xB7, MOV_REG_IMM        ; MOV BH, imm8
opcode 0xB8, MOV_REG_IMM        ; MOV AX, imm16
opcode 0xB9, MOV_REG_IMM        ; MOV CX, imm16
opcode 0xBA, MOV_REG_IMM        ; MOV DX, imm16
opcode 0xBB, MOV_REG_IMM        ; MOV BX, imm16
opcode 0xBC, MOV_REG_IMM        ; MOV SP, imm16
opcode 0xBD, MOV_REG_IMM        ; MOV BP, imm16
opcode 0xBE, MOV_REG_IMM        ; MOV SI, imm16
opcode 0xBF, MOV_REG_IMM        ; MOV DI, imm16
opcode 0xC0, SHIFT_ROTATE_IMM   ; Choice: shift/rotate r/m8 by imm8, as later x86 chips (the 8086 runs RET imm16)
opcode 0xC1, SHIFT_ROTATE_IMM   ; Choice: shift/rotate r/m16 by imm8, as later x86 chips (the 8086 runs RET)
opcode 0xC2, RET_NEAR           ; RET imm16
opcode 0xC3, RET_NEAR           ; RET
opcode 0xC4, LES                ; LES r16, m16:16
opcode 0xC5, LDS                ; LDS r16, m16:16
opcode 0xC6, MOV_RM_IMM         ; MOV r/m8, imm8
opcode 0xC7, MOV_RM_IMM         ; MOV r/m16, imm16
opcode 0xC8, RET_FAR            ; Choice: RETF imm16, as the 8086 executes C8 (alias of CA)
opcode 0xC9, RET_FAR            ; Choice: RETF, as the 8086 executes C9 (alias of CB)
opcode 0xCA, RET_FAR            ; RETF imm16
opcode 0xCB, RET_FAR            ; RETF
opcode 0xCC, INT3               ; INT 3
opcode 0xCD, INT_IMM            ; INT imm8
opcode 0xCE, INTO               ; INTO
opcode 0xCF, IRET               ; IRET
opcode 0xD0, SHIFT_ROTATE       ; shift/rotate r/m8, 1
opcode 0xD1, SHIFT_ROTATE       ; shift/rotate r/m16, 1
opcode 0xD2, SHIFT_ROTATE       ; shift/rotate r/m8, CL
opcode 0xD3, SHIFT_ROTATE       ; shift/rotate r/m16, CL
opcode 0xD4, AAM                ; AAM imm8
opcode 0xD5, AAD                ; AAD imm8
opcode 0xD6, SALC               ; SALC: AL := 0 - CF, undocumented but the 8086 does it
opcode 0xD7, XLAT               ; XLAT
opcode 0xD8, ESCAPE             ; Choice: ESC 0 as a no-op of ModRM length (no coprocessor)
opcode 0xD9, ESCAPE             ; Choice: ESC 1, no-op
opcode 0xDA, ESCAPE             ; Choice: ESC 2, no-op
opcode 0xDB, ESCAPE             ; Choice: ESC 3, no-op
opcode 0xDC, ESCAPE             ; Choice: ESC 4, no-op
opcode 0xDD, ESCAPE             ; Choice: ESC 5, no-op
opcode 0xDE, ESCAPE             ; Choice: ESC 6, no-op
opcode 0xDF, ESCAPE             ; Choice: ESC 7, no-op
opcode 0xE0, LOOP_JCXZ          ; LOOPNZ rel8
opcode 0xE1, LOOP_JCXZ          ; LOOPZ rel8
opcode 0xE2, LOOP_JCXZ          ; LOOP rel8
opcode 0xE3, LOOP_JCXZ          ; JCXZ rel8
opcode 0xE4, IN_IMM             ; IN AL, imm8
opcode 0xE5, IN_IMM             ; IN AX, imm8
opcode 0xE6, OUT_IMM            ; OUT imm8, AL
opcode 0xE7, OUT_IMM            ; OUT imm8, AX
opcode 0xE8, JUMP_CALL_DIRECT   ; CALL rel16
opcode 0xE9, JUMP_CALL_DIRECT   ; JMP rel16
opcode 0xEA, JUMP_CALL_DIRECT   ; JMP ptr16:16
opcode 0xEB, JUMP_CALL_DIRECT   ; JMP rel8
opcode 0xEC, IN_DX              ; IN AL, DX
opcode 0xED, IN_DX              ; IN AX, DX
opcode 0xEE, OUT_DX             ; OUT DX, AL
opcode 0xEF, OUT_DX             ; OUT DX, AX
opcode 0xF0, NOP                ; Choice: LOCK as a one-byte no-op (one processor, nothing to lock)
opcode 0xF1, NOP                ; Choice: as F0, which the 8086 takes it for
opcode 0xF2, REPEAT_PREFIX      ; REPNE
opcode 0xF3, REPEAT_PREFIX      ; REP / REPE
opcode 0xF4, NOP                ; Choice: HLT as a one-byte no-op (execution goes on at the next byte)
opcode 0xF5, CMC                ; CMC
opcode 0xF6, RM_GROUP_F7        ; TEST/NOT/NEG/MUL/IMUL/DIV/IDIV r/m8
opcode 0xF7, RM_GROUP_F7        ; TEST/NOT/NEG/MUL/IMUL/DIV/IDIV r/m16
opcode 0xF8, CLC                ; CLC
opcode 0xF9, STC                ; STC
opcode 0xFA, CLI                ; CLI
opcode 0xFB, STI                ; STI
opcode 0xFC, CLD                ; CLD
opcode 0xFD, STD                ; STD
opcode 0xFE, RM_GROUP_FF        ; INC/DEC r/m8
opcode 0xFF, RM_GROUP_FF        ; INC/DEC/CALL/JMP/PUSH r/m16

; ============================================================ small tables
; Effective-address forms: set, r/m, first register, second register,
; displacement multiplier, default segment (SS for the forms based on BP).
ea_form TABLE_EA_MOD12, 0, REG_BX, REG_SI,        1, REG_DS  ; [BX+SI+disp]
ea_form TABLE_EA_MOD12, 1, REG_BX, REG_DI,        1, REG_DS  ; [BX+DI+disp]
ea_form TABLE_EA_MOD12, 2, REG_BP, REG_SI,        1, REG_SS  ; [BP+SI+disp]
ea_form TABLE_EA_MOD12, 3, REG_BP, REG_DI,        1, REG_SS  ; [BP+DI+disp]
ea_form TABLE_EA_MOD12, 4, REG_SI, REG_ZERO_SLOT, 1, REG_DS  ; [SI+disp]
ea_form TABLE_EA_MOD12, 5, REG_DI, REG_ZERO_SLOT, 1, REG_DS  ; [DI+disp]
ea_form TABLE_EA_MOD12, 6, REG_BP, REG_ZERO_SLOT, 1, REG_SS  ; [BP+disp]
ea_form TABLE_EA_MOD12, 7, REG_BX, REG_ZERO_SLOT, 1, REG_DS  ; [BX+disp]
ea_form TABLE_EA_MOD0,  0, REG_BX, REG_SI,        0, REG_DS  ; [BX+SI]
ea_form TABLE_EA_MOD0,  1, REG_BX, REG_DI,        0, REG_DS  ; [BX+DI]
ea_form TABLE_EA_MOD0,  2, REG_BP, REG_SI,        0, REG_SS  ; [BP+SI]
ea_form TABLE_EA_MOD0,  3, REG_BP, REG_DI,        0, REG_SS  ; [BP+DI]
ea_form TABLE_EA_MOD0,  4, REG_SI, REG_ZERO_SLOT, 0, REG_DS  ; [SI]
ea_form TABLE_EA_MOD0,  5, REG_DI, REG_ZERO_SLOT, 0, REG_DS  ; [DI]
ea_form TABLE_EA_MOD0,  6, REG_ZERO_SLOT, REG_ZERO_SLOT, 1, REG_DS ; [addr16]
ea_form TABLE_EA_MOD0,  7, REG_BX, REG_ZERO_SLOT, 0, REG_DS  ; [BX]

; Jump conditions: pair, then the terms of (first XOR second) OR third OR
; fourth; the odd opcode of each pair jumps on the negation.
condition 0, FLAG_OF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE   ; JO / JNO: OF
condition 1, FLAG_CF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE   ; JB / JAE: CF
condition 2, FLAG_ZF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE   ; JE / JNE: ZF
condition 3, FLAG_CF, ZERO_BYTE, FLAG_ZF,   ZERO_BYTE   ; JBE / JA: CF or ZF
condition 4, FLAG_SF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE   ; JS / JNS: SF
condition 5, FLAG_PF, ZERO_BYTE, ZERO_BYTE, ZERO_BYTE   ; JP / JNP: PF
condition 6, FLAG_SF, FLAG_OF,   ZERO_BYTE, ZERO_BYTE   ; JL / JGE: SF xor OF
condition 7, FLAG_SF, FLAG_OF,   FLAG_ZF,   ZERO_BYTE   ; JLE / JG: (SF xor OF) or ZF

; Bit positions of the flags in the 8086 flags word.
flag_position FLAG_CF, 0
flag_position FLAG_PF, 2
flag_position FLAG_AF, 4
flag_position FLAG_ZF, 6
flag_position FLAG_SF, 7
flag_position FLAG_TF, 8
flag_position FLAG_IF, 9
flag_position FLAG_DF, 10
flag_position FLAG_OF, 11

; ============================================================ layout
; Directory at image offset 3, then every table it points at.
emit_decode_tables
