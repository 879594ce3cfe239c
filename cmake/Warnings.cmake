# Warnings every target of ours gets.
function(orvane_warnings target)
  # Designated initializers that rely on member defaults are intended, not a slip.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
