// Build every fragment with DOM calls instead of parsing template strings: the page never
// assigns markup as HTML, the framework's own templates included.
export default {
  compilerOptions: {
    fragments: 'tree',
  },
};
