# Warnings every target of ours gets.
function(orvane_warnings target)
  # Designated initializers that rely on member defaults are intended, not a slip.
  # g++ 12 reports a mismatched delete for Asio's coroutine frames in optimised
  # builds; the frame allocator pairs them correctly.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                                           -Wno-mismatched-new-delete)
endfunction()
