# Start-up code first. What runs from exec to the first paint is a few hundred kilobytes spread
# over five megabytes of text; the kernel maps file pages 64 KiB at a time around each one that
# is touched, so the scattered functions kept most of the text resident. Every function gets its
# own section and lld lays the listed ones out together at the front of the executable and of the
# desktop module. The lists are recorded by scripts/record-startup-order; a function missing from
# them only lands among the rest.
add_compile_options(-ffunction-sections)
add_link_options(-fuse-ld=lld)

# zorvi_order_startup(<target> <list>): lays out <target>'s functions in the order of <list>
# (mangled names, one a line).
function(zorvi_order_startup target list)
  if(NOT TARGET ${target})
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${list}" "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list})
endfunction()
