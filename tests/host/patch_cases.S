// Hand-written functions to patch (tests/host/patch_test.cpp): each is
// int f(int) in the i386 calling convention; a label NAME_at marks where
// the test patches when it is not the function's first instruction.

        .text

// x < 5 ? x - 100 : x + 100, patched at the jl (jcc rel8 displaced).
        .globl asm_jcc, asm_jcc_at
        .type asm_jcc, @function
asm_jcc:
        mov 4(%esp), %eax
        cmp $5, %eax
asm_jcc_at:
        jl 1f
        add $100, %eax
        ret
1:      sub $100, %eax
        ret
        .size asm_jcc, .-asm_jcc

// x + 7: a jmp rel8 is the last displaced instruction.
        .globl asm_jmp
        .type asm_jmp, @function
asm_jmp:
        mov 4(%esp), %eax
        jmp 1f
        add $1000, %eax
        ret
1:      add $7, %eax
        ret
        .size asm_jmp, .-asm_jmp

// x + 1, the leaf the calls below call.
        .globl asm_inc
        .type asm_inc, @function
asm_inc:
        inc %eax
        ret
        .size asm_inc, .-asm_inc

// (x + 1) * 2: a call rel32 is the last displaced instruction.
        .globl asm_call
        .type asm_call, @function
asm_call:
        mov 4(%esp), %eax
        call asm_inc
        shl $1, %eax
        ret
        .size asm_call, .-asm_call

// Its own address plus 5: the get-pc idiom (a call to the next
// instruction) is displaced.
        .globl asm_getpc
        .type asm_getpc, @function
asm_getpc:
        call 1f
1:      pop %eax
        ret
        .size asm_getpc, .-asm_getpc

        .globl asm_pc_bx
        .type asm_pc_bx, @function
asm_pc_bx:
        mov (%esp), %ebx
        ret
        .size asm_pc_bx, .-asm_pc_bx

// Its own address plus 6, through a thunk: push, then the call to the
// thunk, displaced.
        .globl asm_thunk
        .type asm_thunk, @function
asm_thunk:
        push %ebx
        call asm_pc_bx
        mov %ebx, %eax
        pop %ebx
        ret
        .size asm_thunk, .-asm_thunk

// 3 * x + 0x1000 (x >= 1), patched at the loop.
        .globl asm_loop, asm_loop_at
        .type asm_loop, @function
asm_loop:
        mov 4(%esp), %ecx
        xor %eax, %eax
1:      add $3, %eax
asm_loop_at:
        loop 1b
        add $0x1000, %eax
        ret
        .size asm_loop, .-asm_loop

// x == 0 ? 2 : 1, patched at the jecxz.
        .globl asm_jecxz, asm_jecxz_at
        .type asm_jecxz, @function
asm_jecxz:
        mov 4(%esp), %ecx
asm_jecxz_at:
        jecxz 1f
        mov $1, %eax
        ret
1:      mov $2, %eax
        ret
        .size asm_jecxz, .-asm_jecxz

// x + 1 through call *(%esp), displaced last (patched at the mov).
        .globl asm_callind, asm_callind_at
        .type asm_callind, @function
asm_callind:
        mov 4(%esp), %eax
        push $asm_inc
asm_callind_at:
        mov %eax, %ecx
        call *(%esp)
        add $4, %esp
        ret
        .size asm_callind, .-asm_callind

// x + 1 through call *0x7c(%esp), whose displacement no longer fits in a
// byte once the push is accounted for.
        .globl asm_callind_far, asm_callind_far_at
        .type asm_callind_far, @function
asm_callind_far:
        mov 4(%esp), %eax
        sub $0x80, %esp
        movl $asm_inc, 0x7c(%esp)
asm_callind_far_at:
        mov %eax, %ecx
        call *0x7c(%esp)
        add $0x80, %esp
        ret
        .size asm_callind_far, .-asm_callind_far

// x + 1 through call *0x7c(%esp) behind nine prefixes (13 bytes), patched
// at the call: with the push accounted for, its displacement needs four
// bytes, and the jump it becomes is an instruction only without the
// repeated prefixes.
        .globl asm_callind_prefixed, asm_callind_prefixed_at
        .type asm_callind_prefixed, @function
asm_callind_prefixed:
        mov 4(%esp), %eax
        sub $0x80, %esp
        movl $asm_inc, 0x7c(%esp)
asm_callind_prefixed_at:
        .byte 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e, 0x3e
        call *0x7c(%esp)
        add $0x80, %esp
        ret
        .size asm_callind_prefixed, .-asm_callind_prefixed

// 1 - (x & 1), through a jump to an address computed in a register: its
// targets are unknown.
        .globl asm_computed
        .type asm_computed, @function
asm_computed:
        mov 4(%esp), %ecx
        and $1, %ecx
        mov $1f, %eax
        lea (%eax,%ecx,4), %eax
        jmp *%eax
1:      xor %eax, %eax
        inc %eax
        ret
        xor %eax, %eax
        ret
        nop
        .size asm_computed, .-asm_computed

// x + 1 when that is even, else x + 2: a table entry leads back to the
// second instruction, inside the first five bytes.
        .globl asm_table_into
        .type asm_table_into, @function
asm_table_into:
        mov 4(%esp), %eax
2:      inc %eax
        mov %eax, %ecx
        and $1, %ecx
        jmp *3f(,%ecx,4)
4:      ret
        .size asm_table_into, .-asm_table_into
        .section .rodata
        .align 4
3:      .long 4b, 2b
        .text

// x, or x + 1 when entered from asm_far_b: a rel32 jump from another
// function lands inside its first five bytes.
        .globl asm_far_a, asm_far_a_join
        .type asm_far_a, @function
asm_far_a:
        xor %eax, %eax
asm_far_a_join:
        add 4(%esp), %eax
        ret
        .size asm_far_a, .-asm_far_a

        .globl asm_far_b
        .type asm_far_b, @function
asm_far_b:
        mov $1, %eax
        .byte 0xe9
        .long asm_far_a_join - . - 4
        .size asm_far_b, .-asm_far_b

// The immediate of asm_decoy's mov holds the bytes of a rel32 jump into
// asm_decoy_target + 2: a pattern that is not one of its instructions.
        .globl asm_decoy_target
        .type asm_decoy_target, @function
asm_decoy_target:
        xor %eax, %eax
        add 4(%esp), %eax
        ret
        .size asm_decoy_target, .-asm_decoy_target

        .globl asm_decoy
        .type asm_decoy, @function
asm_decoy:
        .byte 0xb8, 0xe9        // mov $imm32, %eax, the immediate starting with 0xe9
        .long asm_decoy_target + 2 - . - 4
        .byte 0xc0              // after the immediate's last byte (0xff): inc %eax
        ret
        .size asm_decoy, .-asm_decoy

// A loop back to its own second instruction: its first bytes are a
// branch target.
        .globl asm_loop_top
        .type asm_loop_top, @function
asm_loop_top:
        xor %eax, %eax
1:      inc %eax
        cmp 4(%esp), %eax
        jl 1b
        ret
        .size asm_loop_top, .-asm_loop_top

// A switch through a jump table.
        .globl asm_switch
        .type asm_switch, @function
asm_switch:
        mov 4(%esp), %eax
        and $1, %eax
        jmp *2f(,%eax,4)
1:      mov $10, %eax
        ret
3:      mov $20, %eax
        ret
        .size asm_switch, .-asm_switch
        .section .rodata
        .align 4
2:      .long 1b, 3b
        .text

// Three bytes.
        .globl asm_short
        .type asm_short, @function
asm_short:
        xor %eax, %eax
        ret
        .size asm_short, .-asm_short

        .section .note.GNU-stack, "", @progbits
